#include "platform/Unicode.h"

#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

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
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU break iterator: ") + u_errorName(status));
    iterator->setText(text);
    return iterator;
}

}  // namespace

std::string prefixCharacters(std::string_view text, size_t count) {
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

std::string validUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::string out;
    out.reserve(text.size());
    for (int32_t at = 0; at < length;) {
        const int32_t start = at;
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
    }
    return out;
}

std::string withoutHiddenControls(std::string_view text) {
    const std::string valid = validUTF8(text);
    const auto* bytes = reinterpret_cast<const uint8_t*>(valid.data());
    const auto length = static_cast<int32_t>(valid.size());
    std::string out;
    out.reserve(valid.size());
    for (int32_t at = 0; at < length;) {
        const int32_t start = at;
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
        const bool directional = (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
        if (!control && !directional) out.append(valid, static_cast<size_t>(start), static_cast<size_t>(at - start));
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t first = 0;
    while (first < length) {
        int32_t next = first;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        first = next;
    }
    int32_t end = length;
    while (end > first) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, first, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(first), static_cast<size_t>(end - first));
}

}  // namespace Unicode
