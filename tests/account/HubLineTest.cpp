// What the account section accepts when the user pastes a hub: the line that
// `quorvel-hub invite` prints, an address with its fingerprint, and the
// hub's own printed lines or a hub.json object; anything else says why.
#include <gtest/gtest.h>

#include "account/HubLine.h"
#include "account/VaultError.h"

namespace {

// 4 + 60 = 64 lower-case hex digits, the length of a SHA-256 fingerprint and the form parse()
// returns.
const std::string pin = "3f2a" + std::string(60, 'b');

TEST(HubLine, ReadsEveryFormTheHubPrints) {
    std::string paired;
    // Puts a colon before every pair but the first, giving 3f:2a:bb and so on; parse() has to take
    // the colons out again.
    for (std::size_t i = 0; i < 64; i += 2) paired += (i ? ":" : "") + pin.substr(i, 2);
    const struct {
        std::string text;
        std::string url;
        std::optional<std::string> invite;
    } cases[] = {
        {"https://192.168.1.5:8443 " + pin + " ABCDE-FGHJK-MNPQR-STUVW", "https://192.168.1.5:8443",
         "ABCDE-FGHJK-MNPQR-STUVW"},
        {"  https://hub.example.org:8443/ " + pin + "\n", "https://hub.example.org:8443", std::nullopt},
        {"url: https://10.0.0.2:8443\nfingerprint: " + pin + "\n", "https://10.0.0.2:8443", std::nullopt},
        {R"({"url": "https://10.0.0.2:8443", "fingerprint": ")" + pin + R"("})", "https://10.0.0.2:8443", std::nullopt},
        {"https://[fd00::1]:8443 " + paired + " K2", "https://[fd00::1]:8443", "K2"},
    };
    // Every form must give the same bare pin, so the table has no column for it. The closing slash
    // of an address is dropped, while the brackets around an IPv6 host stay.
    for (const auto& item : cases) {
        HubLine line = HubLine::parse(item.text);
        EXPECT_EQ(line.url, item.url) << item.text;
        EXPECT_EQ(line.fingerprint, pin) << item.text;
        EXPECT_EQ(line.invite, item.invite) << item.text;
    }
    std::string upper = pin;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(HubLine::parse("https://h:1 " + upper).fingerprint, pin);
}

TEST(HubLine, SaysWhatIsMissingOrWrong) {
    // Each text holds one particular mistake. With pin.substr(1) the fingerprint has 63 digits and
    // is called incomplete, whereas ABCDE-FGHJK reads as an invitation, so there the fingerprint
    // is reported missing.
    const struct {
        std::string text;
        const char* says;
    } cases[] = {
        {"", "Нет адреса сервера"},
        {"ABCDE-FGHJK-MNPQR-STUVW", "Нет адреса сервера"},
        {"https://192.168.1.5:8443 ABCDE-FGHJK", "Нет отпечатка"},
        {"https://192.168.1.5:8443 " + pin.substr(1) + " CODE", "Отпечаток сервера неполный"},
        {"http://192.168.1.5:8443 " + pin, "только по https://"},
        {"https://192.168.1.5:8443 " + pin + " <a href=x>", "Непонятно, что такое «<a»"},
        {"https://a:1 https://b:2 " + pin, "Непонятный адрес сервера «https://b:2»"},
        {"https:// " + pin, "Непонятный адрес сервера"},
        {std::string(3000, 'A'), "Слишком длинная строка"},
    };
    for (const auto& item : cases) {
        try {
            HubLine::parse(item.text);
            // Records the failure without leaving the loop, so the remaining rows are still tried.
            ADD_FAILURE() << "accepted: " << item.text;
        } catch (const VaultError& error) {
            // The expected text need only be part of the message, which may carry more around it.
            EXPECT_NE(std::string(error.what()).find(item.says), std::string::npos)
                << item.text << " → " << error.what();
        }
    }
}

}  // namespace
