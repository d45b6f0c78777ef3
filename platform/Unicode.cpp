#include "platform/Unicode.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace Unicode {
namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::unique_ptr<icu::BreakIterator> characters(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU break iterator: ") + u_errorName(status));
    iterator->setText(text);
    return iterator;
}

bool valid(std::string_view text) {
    for (std::size_t at = 0; at < text.size();)
        if (nextCodePoint(text, at).value < 0) return false;
    return true;
}

}  // namespace

std::string prefixCharacters(std::string_view text, size_t count) {
    // Every character takes a byte at least, so valid text of no more bytes
    // than `count` is whole: the break rules, whose first use costs a
    // short-lived program more than the rest of the call, are not needed.
    if (text.size() <= count && valid(text)) return std::string(text);
    icu::UnicodeString unicode = fromUtf8(text);
    auto iterator = characters(unicode);
    int32_t end = iterator->first();
    for (size_t i = 0; i < count; ++i) {
        int32_t next = iterator->next();
        if (next == icu::BreakIterator::DONE) return toUtf8(unicode);
        end = next;
    }
    return toUtf8(icu::UnicodeString(unicode, 0, end));
}

std::string dropLastCharacter(std::string_view text) {
    icu::UnicodeString unicode = fromUtf8(text);
    auto iterator = characters(unicode);
    int32_t last = iterator->last();
    int32_t previous = iterator->previous();
    if (last <= 0 || previous == icu::BreakIterator::DONE) return {};
    return toUtf8(icu::UnicodeString(unicode, 0, previous));
}

std::string nfkc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU NFKC: ") + u_errorName(status));
    icu::UnicodeString result = normalizer->normalize(fromUtf8(text), status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU NFKC: ") + u_errorName(status));
    return toUtf8(result);
}

std::string lowercase(std::string_view text) {
    icu::UnicodeString unicode = fromUtf8(text);
    unicode.toLower(icu::Locale::getRoot());
    return toUtf8(unicode);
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
    std::size_t first = 0;
    for (std::size_t at = 0; at < text.size(); first = at) {
        const CodePoint c = nextCodePoint(text, at);
        if (c.value < 0 || !u_isUWhiteSpace(c.value)) break;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto start = static_cast<int32_t>(first);
    auto end = static_cast<int32_t>(text.size());
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(first, static_cast<size_t>(end - start));
}

}  // namespace Unicode
