#include "platform/Terminal.h"

#include <sys/ioctl.h>
#include <unicode/uchar.h>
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

int columns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

namespace {

int cells(UChar32 c) {
    const auto category = U_GET_GC_MASK(c);
    if (category & (U_GC_MN_MASK | U_GC_ME_MASK | U_GC_CF_MASK)) return 0;
    const auto width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

}  // namespace

std::string fitted(std::string_view text, int width) {
    const std::string valid = Unicode::validUTF8(text);
    const auto* bytes = reinterpret_cast<const uint8_t*>(valid.data());
    const auto length = static_cast<int32_t>(valid.size());
    int used = 0;
    // Where the text would be cut if the ellipsis has to go in.
    int32_t roomForEllipsis = 0;
    for (int32_t at = 0; at < length;) {
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        const int wide = cells(c);
        if (used + wide <= width - 1) roomForEllipsis = at;
        if (used + wide > width) return width > 0 ? valid.substr(0, static_cast<size_t>(roomForEllipsis)) + "…" : std::string();
        used += wide;
    }
    return valid;
}

}  // namespace Terminal
