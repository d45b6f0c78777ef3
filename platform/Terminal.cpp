#include "platform/Terminal.h"

#include <unicode/utf8.h>

#include <cstdio>

#include "platform/Unicode.h"

namespace Terminal {

std::string printable(std::string_view text, bool lines) {
    const std::string valid = Unicode::validUTF8(text);
    const auto* bytes = reinterpret_cast<const uint8_t*>(valid.data());
    const auto length = static_cast<int32_t>(valid.size());
    std::string out;
    out.reserve(valid.size());
    for (int32_t at = 0; at < length;) {
        const int32_t start = at;
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        char escape[12];
        if ((c < 0x20 && !(lines && (c == '\n' || c == '\t'))) || c == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
            out += escape;
        } else if (c >= 0x80 && c <= 0x9f) {
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            out += escape;
        } else {
            out.append(valid, static_cast<size_t>(start), static_cast<size_t>(at - start));
        }
    }
    return out;
}

}  // namespace Terminal
