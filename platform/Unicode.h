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

}  // namespace Unicode
