#include "platform/Unicode.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "platform/Icu.h"

namespace Unicode {
namespace {

void check(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + Icu::common().errorName(status));
}

int32_t sizeOf(std::string_view text) { return static_cast<int32_t>(text.size()); }

// UTF-16 as ICU works in; broken bytes become U+FFFD.
std::u16string utf16(std::string_view text) {
    // No UTF-8 sequence, nor a broken piece, makes more code units than bytes.
    std::u16string out(text.size(), u'\0');
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    Icu::common().fromUtf8(out.data(), sizeOf(text), &written, text.data(), sizeOf(text), 0xFFFD, nullptr, &status);
    check(status, "ICU UTF-16");
    out.resize(static_cast<size_t>(written));
    return out;
}

std::string utf8(const std::u16string& text, int32_t units) {
    std::string out(static_cast<size_t>(units) * 3, '\0');
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    Icu::common().toUtf8(out.data(), static_cast<int32_t>(out.size()), &written, text.data(), units, 0xFFFD, nullptr,
                         &status);
    check(status, "ICU UTF-8");
    out.resize(static_cast<size_t>(written));
    return out;
}

std::string utf8(const std::u16string& text) { return utf8(text, static_cast<int32_t>(text.size())); }

// Calls `convert(into, capacity, status)`, an ICU function that says how
// long its result is when the room given is too short, twice at most.
template <typename Convert>
std::u16string converted(size_t guess, Convert convert, const char* what) {
    std::u16string out(guess, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = convert(out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<size_t>(needed), u'\0');
        status = U_ZERO_ERROR;
        needed = convert(out.data(), static_cast<int32_t>(out.size()), &status);
    }
    check(status, what);
    out.resize(static_cast<size_t>(needed));
    return out;
}

// The user-perceived characters of `text`, in the root locale's rules.
class Characters {
public:
    explicit Characters(const std::u16string& text) {
        UErrorCode status = U_ZERO_ERROR;
        iterator_ =
            Icu::common().breakOpen(UBRK_CHARACTER, "", text.data(), static_cast<int32_t>(text.size()), &status);
        check(status, "ICU break iterator");
    }
    ~Characters() { Icu::common().breakClose(iterator_); }
    Characters(const Characters&) = delete;
    Characters& operator=(const Characters&) = delete;

    int32_t first() { return Icu::common().breakFirst(iterator_); }
    int32_t next() { return Icu::common().breakNext(iterator_); }
    int32_t last() { return Icu::common().breakLast(iterator_); }
    int32_t previous() { return Icu::common().breakPrevious(iterator_); }

private:
    UBreakIterator* iterator_ = nullptr;
};

bool valid(std::string_view text) {
    for (std::size_t at = 0; at < text.size();)
        if (nextCodePoint(text, at).value < 0) return false;
    return true;
}

// Unicode's White_Space; ASCII is answered here, as most text is.
bool whiteSpace(int32_t c) {
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return Icu::common().isWhiteSpace(c);
}

}  // namespace

std::string prefixCharacters(std::string_view text, size_t count) {
    // Every character takes a byte at least, so valid text of no more bytes
    // than `count` is whole: the break rules, whose first use costs a
    // short-lived program more than the rest of the call, are not needed.
    if (text.size() <= count && valid(text)) return std::string(text);
    std::u16string unicode = utf16(text);
    Characters characters(unicode);
    int32_t end = characters.first();
    for (size_t i = 0; i < count; ++i) {
        int32_t next = characters.next();
        if (next == UBRK_DONE) return utf8(unicode);
        end = next;
    }
    return utf8(unicode, end);
}

std::string dropLastCharacter(std::string_view text) {
    std::u16string unicode = utf16(text);
    Characters characters(unicode);
    int32_t last = characters.last();
    int32_t previous = characters.previous();
    if (last <= 0 || previous == UBRK_DONE) return {};
    return utf8(unicode, previous);
}

std::string nfkc(std::string_view text) {
    const Icu::Common& icu = Icu::common();
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = icu.nfkcInstance(&status);
    check(status, "ICU NFKC");
    const std::u16string source = utf16(text);
    return utf8(converted(
        source.size(),
        [&](UChar* into, int32_t capacity, UErrorCode* error) {
            return icu.normalize(normalizer, source.data(), static_cast<int32_t>(source.size()), into, capacity, error);
        },
        "ICU NFKC"));
}

std::string lowercase(std::string_view text) {
    const std::u16string source = utf16(text);
    return utf8(converted(
        source.size(),
        [&](UChar* into, int32_t capacity, UErrorCode* error) {
            return Icu::common().toLower(into, capacity, source.data(), static_cast<int32_t>(source.size()), "", error);
        },
        "ICU lower case"));
}

CodePoint nextCodePoint(std::string_view text, std::size_t& at) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // No code point is longer than four bytes: the decoder looks no further,
    // whatever the text's length (ICU counts in int32_t).
    const std::size_t start = at;
    const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size() - start, 4));
    int32_t next = 0;
    UChar32 c;
    U8_NEXT(bytes + start, next, length, c);
    at = start + static_cast<std::size_t>(next);
    return {c, text.substr(start, static_cast<std::size_t>(next))};
}

std::string validUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    eachCodePoint(text, [&out](CodePoint c) {
        if (c.value < 0) out += "\xEF\xBF\xBD";
        else out += c.bytes;
    });
    return out;
}

std::string withoutHiddenControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    eachCodePoint(text, [&out](CodePoint c) {
        if (c.value < 0) return void(out += "\xEF\xBF\xBD");
        const bool control = c.value < 0x20 || (c.value >= 0x7f && c.value <= 0x9f);
        const bool directional = (c.value >= 0x202a && c.value <= 0x202e) || (c.value >= 0x2066 && c.value <= 0x2069);
        if (!control && !directional) out += c.bytes;
    });
    return out;
}

std::string_view trimmed(std::string_view text) {
    std::size_t first = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const CodePoint c = nextCodePoint(text, at);
        if (c.value >= 0 && whiteSpace(c.value)) continue;
        first = std::min(first, start);
        end = at;
    }
    return first < end ? text.substr(first, end - first) : std::string_view();
}

}  // namespace Unicode
