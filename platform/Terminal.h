#pragma once
// Text from other devices shown in a terminal. A name or a message may carry
// escape sequences that would retitle the window, clear the screen or write
// the clipboard; here every control character is shown as a visible escape.
#include <string>
#include <string_view>

namespace Terminal {

// `text` with C0 controls, DEL and C1 controls written as \xHH or \uHHHH and
// broken UTF-8 as U+FFFD; line breaks and tabs stay when `lines` is true.
std::string printable(std::string_view text, bool lines = false);

// How many columns the terminal on `fd` has; 80 where it does not say.
int columns(int fd);

// The start of one line of `text` that takes at most `width` columns, with
// "…" at the end when it was cut. Wide characters (CJK, most emoji) take two
// columns, combining marks none.
std::string fitted(std::string_view text, int width);

}  // namespace Terminal
