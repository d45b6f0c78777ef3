/*
 * Readies foreign text for a terminal: controls are spelled out, a line is cut to a number of
 * columns, and the terminal is asked for that number. Both text functions walk code points through
 * Unicode. Escaping and fitting are separate steps: fitted counts an ASCII control as one column
 * and leaves it in the result.
 */
#include "platform/Terminal.h"

#include <sys/ioctl.h>

#include <cstdio>

#include "platform/Icu.h"
#include "platform/Unicode.h"

namespace Terminal {

std::string printable(std::string_view text, bool lines) {
    std::string out;
    out.reserve(text.size());
    Unicode::eachCodePoint(text, [&out, lines](Unicode::CodePoint point) {
        const std::int32_t c = point.value;
        char escape[12];
        // Broken bytes arrive as a negative value, which the control test below would also match,
        // so they are taken first.
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else if ((c < 0x20 && !(lines && (c == '\n' || c == '\t'))) || c == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
            out += escape;
        } else if (c >= 0x80 && c <= 0x9f) {
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += point.bytes;
        }
    });
    return out;
}

int columns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

namespace {

int cells(UChar32 c) {
    // ASCII, most of any line, is one cell each: no need for ICU.
    if (c >= 0 && c < 0x80) return 1;
    const Icu::Common& icu = Icu::common();
    const auto category = U_MASK(icu.charType(c));
    // Marks and format characters take no column of their own, whatever their East Asian width
    // says.
    if (category & (U_GC_MN_MASK | U_GC_ME_MASK | U_GC_CF_MASK)) return 0;
    const auto width = icu.intProperty(c, UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

}  // namespace

std::string fitted(std::string_view text, int width) {
    const std::string valid = Unicode::validUTF8(text);
    int used = 0;
    // Where the text would be cut if the ellipsis has to go in.
    std::size_t roomForEllipsis = 0;
    for (std::size_t at = 0; at < valid.size();) {
        const int wide = cells(Unicode::nextCodePoint(valid, at).value);
        // The mark keeps one column free: "abcdef" in 5 columns moves it up to byte 4, and "f"
        // overflows, giving "abcd…".
        if (used + wide <= width - 1) roomForEllipsis = at;
        if (used + wide > width) return width > 0 ? valid.substr(0, roomForEllipsis) + "…" : std::string();
        used += wide;
    }
    return valid;
}

}  // namespace Terminal
