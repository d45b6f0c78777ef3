#pragma once
// Unicode text operations on UTF-8 strings, through ICU.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Unicode {

// The first `count` user-perceived characters (grapheme clusters).
std::string prefixCharacters(std::string_view text, size_t count);
// The text without its last user-perceived character.
std::string dropLastCharacter(std::string_view text);
// NFKC normalisation.
std::string nfkc(std::string_view text);
// Full lower-case mapping in the root locale.
std::string lowercase(std::string_view text);
// The text with every byte sequence that is not UTF-8 replaced by U+FFFD:
// names from the file system and the host may be any bytes, and what goes on
// the wire or into settings must be valid text.
std::string validUTF8(std::string_view text);
// Valid UTF-8 without the characters that make a name lie about itself:
// controls (C0, DEL, C1), which split or hide what is shown, and the
// directional overrides and isolates (U+202A to U+202E, U+2066 to U+2069),
// which make "rtl\u202Etxt.exe" show as "rtlexe.txt".
std::string withoutHiddenControls(std::string_view text);
// One code point of a UTF-8 text and the bytes that spell it; `value` is
// negative where the bytes are no UTF-8 (then they are the shortest piece the
// decoder gave up on, at least one byte).
struct CodePoint {
    std::int32_t value;
    std::string_view bytes;
};
// The code point that starts at byte `at`; moves `at` past it.
CodePoint nextCodePoint(std::string_view text, std::size_t& at);
// Calls `each(CodePoint)` for the code points of `text` in order: the one
// walk every check and rewrite of text here shares.
template <typename Each>
void eachCodePoint(std::string_view text, Each&& each) {
    for (std::size_t at = 0; at < text.size();) each(nextCodePoint(text, at));
}

// Without leading and trailing white space and line breaks, Unicode ones
// included (no-break and ideographic spaces, line and paragraph separators).
std::string_view trimmed(std::string_view text);

}  // namespace Unicode
