#pragma once
// Unicode text operations on UTF-8 strings, through ICU.
#include <cstddef>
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
// Without leading and trailing white space and line breaks, Unicode ones
// included (no-break and ideographic spaces, line and paragraph separators).
std::string_view trimmed(std::string_view text);

}  // namespace Unicode
