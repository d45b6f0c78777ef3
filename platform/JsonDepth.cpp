/*
 * Counts open brackets in one pass, without parsing or recursion; with a limit of 2, "[[[" fails
 * at its third bracket.
 */
#include "platform/JsonDepth.h"

namespace JsonDepth {

bool within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            // An escaped character is skipped, so \" does not end the string.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // A stray closing bracket at depth zero is ignored, as the unsigned count would wrap.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace JsonDepth
