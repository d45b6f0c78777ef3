#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

#include "platform/Crypto.h"
#include "platform/Icu.h"
#include "platform/Unicode.h"
#include "transfer/Transfer.h"

namespace Transfer {
namespace {

// Base and extension together stay below this many UTF-8 bytes.
constexpr size_t nameBudget = 201;
// An extension of this many bytes or more is dropped.
constexpr size_t extensionBudget = 101;

std::string_view lastPiece(std::string_view name) {
    size_t cut = name.find_last_of(std::string_view("/\\:\0", 4));
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// The longest leading run of whole user-perceived characters of `text` that
// is shorter than `limit` bytes. One pass, so a hostile megabyte name costs
// no more than reading it once.
std::string_view charactersBelow(std::string_view text, size_t limit) {
    if (text.size() < limit) return text;
    const Icu::Common& icu = Icu::common();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(icu.textClose)> utext(
        icu.textOpenUtf8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), icu.textClose);
    std::unique_ptr<UBreakIterator, decltype(icu.breakClose)> characters(
        icu.breakOpen(UBRK_CHARACTER, "", nullptr, 0, &status), icu.breakClose);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU: ") + icu.errorName(status));
    icu.breakSetText(characters.get(), utext.get(), &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU: ") + icu.errorName(status));
    // With UTF-8 UText the boundaries are byte offsets.
    size_t keep = 0;
    for (int32_t next = icu.breakNext(characters.get()); next != UBRK_DONE; next = icu.breakNext(characters.get())) {
        if (static_cast<size_t>(next) >= limit) break;
        keep = static_cast<size_t>(next);
    }
    return text.substr(0, keep);
}

std::string_view withoutLeadingDots(std::string_view text) {
    size_t first = text.find_first_not_of('.');
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

}  // namespace

std::string partName(std::string_view sender, std::string_view name, std::int64_t size, std::int64_t mtime) {
    std::string key;
    key.append(sender).append("|").append(name).append("|");
    key.append(std::to_string(size)).append("|").append(std::to_string(mtime));
    auto digest = Crypto::sha256(ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    return ".zint-" + Crypto::hex(ByteView(digest.data(), 12)) + ".part";
}

std::vector<std::string> partNames(const Offer& offer) {
    std::vector<std::string> names;
    std::map<std::string, int> seen;
    for (const Offer::File& file : offer.files) {
        std::string name = partName(offer.from.id, file.name, file.size, file.mtime);
        int earlier = seen[name]++;
        if (earlier > 0) name += "." + std::to_string(earlier);
        names.push_back(std::move(name));
    }
    return names;
}

std::string offerKey(const Offer& offer) {
    // Lengths before every piece keep two different offers from ever
    // writing the same bytes.
    Bytes text;
    auto piece = [&](std::string_view value) {
        appendBE64(text, static_cast<std::uint64_t>(value.size()));
        text.insert(text.end(), value.begin(), value.end());
    };
    piece(offer.from.id);
    piece(offer.batch);
    text.push_back(offer.text ? 1 : 0);
    for (const Offer::File& file : offer.files) {
        piece(file.name);
        appendBE64(text, static_cast<std::uint64_t>(file.size));
        appendBE64(text, static_cast<std::uint64_t>(file.mtime));
    }
    return Crypto::hex(Crypto::sha256(text));
}

std::string safeName(std::string_view name) {
    // Controls would split one path into two lines wherever names are listed;
    // directional marks would show "rtl\u202Etxt.exe" as "rtlexe.txt".
    const std::string visible = Unicode::withoutHiddenControls(lastPiece(name));
    std::string_view text = withoutLeadingDots(visible);
    std::string_view base = text;
    std::string_view extension;
    size_t dot = text.rfind('.');
    if (dot != std::string_view::npos) {
        base = text.substr(0, dot);
        extension = text.substr(dot + 1);
    }
    if (base.size() + extension.size() >= nameBudget)
        base =
            extension.size() >= nameBudget ? std::string_view{} : charactersBelow(base, nameBudget - extension.size());
    std::string result(base);
    if (!extension.empty() && extension.size() < extensionBudget) result.append(".").append(extension);
    // Trimming can uncover dots (" .." would otherwise come out as ".."), so
    // they go too, until neither is left: the result must never name a folder
    // or hide itself.
    std::string_view clean = result;
    for (std::string_view before; before != clean;) {
        before = clean;
        clean = withoutLeadingDots(Unicode::trimmed(clean));
    }
    return clean.empty() ? std::string("файл") : std::string(clean);
}

}  // namespace Transfer
