#pragma once
// JSON nested deeper than any of our documents is refused before it is
// parsed: copying or writing out such a value recurses once per level, and a
// few hundred thousand levels overflow the stack.
#include <cstddef>
#include <string_view>

namespace JsonDepth {

constexpr std::size_t maxDepth = 64;

// Whether no array or object in `text` sits more than `limit` levels deep.
// Brackets inside strings do not count; the text need not be valid JSON.
bool within(std::string_view text, std::size_t limit = maxDepth);

}  // namespace JsonDepth
