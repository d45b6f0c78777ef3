#include "account/Account.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "account/VaultError.h"
#include "platform/ComputerName.h"
#include "platform/Crypto.h"
#include "platform/MainQueue.h"
#include "platform/Threads.h"
#include "platform/Unicode.h"

namespace {

const char* const tokenKey = "token";
const char* const loginKey = "login";

// Spaces and tabs only: a line break in a login is the user's to see.
std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string deviceName() {
    std::string name = Platform::computerName();
    return name.empty() ? "Mac" : name;
}

// hub.json: one object of strings with a "url" and a "fingerprint"; anything
// else leaves this build without a hub.
std::optional<Account::Config> readConfig(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    for (const auto& member : parsed.items()) {
        if (!member.value().is_string()) return std::nullopt;
    }
    auto url = stringAt(parsed, "url");
    auto fingerprint = stringAt(parsed, "fingerprint");
    if (!url || !fingerprint || !HubClient::isBaseURL(*url)) return std::nullopt;
    return Account::Config{*url, *fingerprint};
}

struct Chosen {
    std::optional<Account::Config> config;
    std::filesystem::path file;
};

Chosen chooseConfig(const std::optional<std::string>& testURL, const std::vector<std::filesystem::path>& configFiles) {
    // A test hub is reached without pinning.
    if (testURL && HubClient::isBaseURL(*testURL)) return {Account::Config{*testURL, ""}, {}};
    for (const auto& file : configFiles) {
        if (auto config = readConfig(file)) return {config, file};
    }
    return {};
}

// Hands a sign-in's outcome to the main queue, unless the Account is gone.
void deliver(const std::weak_ptr<Account*>& alive, const Account::SignInDone& done, std::exception_ptr failure,
             std::string login) {
    MainQueue::post([alive, done, failure, login = std::move(login)] {
        if (alive.lock() && done) done(failure, login);
    });
}

}  // namespace

std::string Account::defaultService() { return std::getenv("ZINT_SUPPORT") ? "Quorvel.test" : "Quorvel"; }

std::optional<std::string> Account::environmentHubURL() {
    const char* url = std::getenv("ZINT_HUB_URL");
    if (!url) return std::nullopt;
    return std::string(url);
}

Account::Account(std::string service, std::optional<std::string> testURL,
                 const std::vector<std::filesystem::path>& configFiles)
    : keyring_(std::move(service)),
      testURL_(std::move(testURL)),
      configFiles_(configFiles),
      self_(std::make_shared<Account*>(this)) {
    Chosen chosen = chooseConfig(testURL_, configFiles_);
    config_ = chosen.config;
    configFile_ = chosen.file;
    // Without a hub a stored token means nothing; it stays stored until the
    // next sign-out.
    if (!config_) return;
    auto token = keyring_.read(tokenKey);
    if (!token) return;
    hub_ = HubClient::make(config_->url, config_->fingerprint, *token);
    login_ = keyring_.read(loginKey);
}

void Account::reload() {
    Chosen chosen = chooseConfig(testURL_, configFiles_);
    config_ = chosen.config;
    configFile_ = chosen.file;
    ++generation_;
    hub_.reset();
    login_.reset();
}

void Account::signIn(std::string login, std::string password, std::optional<std::string> invite, SignInDone done) {
    std::weak_ptr<Account*> alive = self_;
    if (!config_) {
        Crypto::wipe(password);
        deliver(alive, done,
                std::make_exception_ptr(VaultError(
                    "Сервер аккаунта не подключён: как его подключить, написано в настройках, в разделе «Аккаунт»")),
                "");
        return;
    }
    // The current client stays in place until the new one has signed in.
    auto client = HubClient::make(config_->url, config_->fingerprint, "");
    bool started = Threads::startDetached([alive, done, client, generation = generation_, keyring = keyring_,
                                           login = Unicode::lowercase(trimmed(login)), password = std::move(password),
                                           invite = std::move(invite), device = deviceName()]() mutable {
        HubClient::SignedIn account;
        try {
            // The password goes on to the key derivation, which wipes it.
            auto answer = invite ? client->registerAccount(login, std::move(password), *invite, device)
                                 : client->login(login, std::move(password), device);
            Crypto::wipe(password);
            account = answer.get();
        } catch (...) {
            deliver(alive, done, std::current_exception(), "");
            return;
        }
        // Stored before the state is published, so a restart right after a
        // finished sign-in finds it. A keyring that does not answer is noticed
        // only at the next start, which is then signed out.
        client->setToken(account.token);
        keyring.store(tokenKey, account.token);
        keyring.store(loginKey, account.email);
        MainQueue::post([alive, done, client, generation, keyring, email = account.email] {
            auto owner = alive.lock();
            if (!owner) return;
            if ((*owner)->generation_ != generation) {
                // The hub was changed meanwhile: this sign-in belongs to none.
                keyring.erase({tokenKey, loginKey});
                if (done) done(std::make_exception_ptr(VaultError("Сервер аккаунта сменился, войдите снова")), "");
                return;
            }
            (*owner)->hub_ = client;
            (*owner)->login_ = email;
            if (done) done(nullptr, email);
        });
    });
    if (!started) deliver(alive, done, std::make_exception_ptr(VaultError(HubClient::noConnection)), "");
}

void Account::signOut() {
    if (hub_) hub_->raw("POST", "/v1/logout", std::nullopt, nullptr);
    // Synchronous, so that quitting right after a sign-out cannot bring the
    // account back at the next start.
    keyring_.erase({tokenKey, loginKey});
    hub_.reset();
    login_.reset();
}
