/*
 * Reads a pasted line into an address, a fingerprint and an optional code. The text is cut into
 * words and each is recognised by its form, not its place, so the order is free. The tests run
 * from the narrowest form to the widest, because a bare fingerprint would also pass as a code. A
 * word that fits nothing throws, and what is missing is known only after the last word.
 */
#include "account/HubLine.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "account/HubClient.h"
#include "account/VaultError.h"

namespace {

// Far beyond any address, fingerprint and code together: longer text is not
// something the hub printed.
constexpr std::size_t maxLine = 2048;
constexpr std::size_t maxCode = 64;

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> result;
    std::string word;
    for (char c : text) {
        const bool separator =
            std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '{' || c == '}' || c == ',' || c == ';';
        if (!separator) word += c;
        // A moved-from string has unspecified contents, so it is cleared before the next word.
        if (separator && !word.empty()) result.push_back(std::move(word)), word.clear();
    }
    if (!word.empty()) result.push_back(std::move(word));
    return result;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// 64 hex digits, also written in byte pairs with colons as certificate tools print them.
std::optional<std::string> fingerprintIn(const std::string& word) {
    std::string digits;
    for (std::size_t i = 0; i < word.size(); ++i) {
        // Colons count only after each pair, at indexes 2, 5, 8 and so on.
        if (word[i] == ':' && i % 3 == 2) continue;
        if (!std::isxdigit(static_cast<unsigned char>(word[i]))) return std::nullopt;
        digits += word[i];
    }
    const bool paired = word.find(':') != std::string::npos;
    // 32 pairs and 31 colons make 95 characters. A word with one colon and then 62 digits in a row
    // has 64 digits but only 65 characters, and is refused.
    if (digits.size() != 64 || (paired && word.size() != 95)) return std::nullopt;
    return lower(digits);
}

bool isCode(const std::string& word) {
    return !word.empty() && word.size() <= maxCode &&
           std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

}  // namespace

HubLine HubLine::parse(std::string_view text) {
    if (text.size() > maxLine)
        throw VaultError("Слишком длинная строка: вставьте только строку приглашения или адрес сервера");
    HubLine line;
    for (const std::string& word : words(text)) {
        // Lower case serves recognition only; the address and the code are kept as typed.
        const std::string label = lower(word);
        // Without this, "url" or "fingerprint" would pass isCode and be taken for the invitation
        // code.
        if (label == ":" || label == "url:" || label == "fingerprint:" || label == "url" || label == "fingerprint")
            continue;
        if (label.starts_with("http://")) throw VaultError("Сервер аккаунта работает только по https://");
        if (label.starts_with("https://")) {
            if (!line.url.empty() || !HubClient::isBaseURL(word))
                throw VaultError("Непонятный адрес сервера «" + word + "»");
            // HubClient joins address and path as plain text, so a final slash would be doubled
            // before "/v1/".
            line.url = word;
            while (line.url.ends_with('/')) line.url.pop_back();
        } else if (auto digits = fingerprintIn(word)) {
            line.fingerprint = *digits;
        } else if (word.size() >= 40 && std::all_of(word.begin(), word.end(),
                                                    [](unsigned char c) { return std::isxdigit(c) || c == ':'; })) {
            // Without this branch a fingerprint cut to 63 digits would pass as a code.
            throw VaultError("Отпечаток сервера неполный: в нём 64 знака 0–9 и a–f");
        } else if (isCode(word) && !line.invite) {
            // Only the first such word is the code; a second one falls through to the error below.
            line.invite = word;
        } else {
            throw VaultError("Непонятно, что такое «" + word.substr(0, 40) +
                             "»: нужна строка приглашения от quorvel-hub invite или адрес сервера с отпечатком");
        }
    }
    if (line.url.empty()) throw VaultError("Нет адреса сервера: нужна строка, которая начинается с https://");
    if (line.fingerprint.empty())
        throw VaultError("Нет отпечатка сертификата сервера (64 знака 0–9 и a–f): его печатает quorvel-hub");
    return line;
}
