#pragma once
// The optional hub account: where the hub is, whether the user is signed in,
// and the login the hub reported. The token and the login are kept in the
// desktop's keyring so that a sign-in survives a restart.
//
// An Account lives on the main thread: construct it, read it and call it
// there. Sign-in does its network and keyring work on a thread of its own and
// publishes the result back on the main queue, so readers never race it.
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/HubClient.h"
#include "platform/SecretStore.h"

class Account {
public:
    struct Config {
        std::string url;
        std::string fingerprint;  // empty: no pinning
    };
    // On success `failure` is empty and `login` is what the hub reported;
    // otherwise `failure` holds the VaultError (or the encoding error) to show.
    using SignInDone = std::function<void(std::exception_ptr failure, std::string login)>;

    // The keyring service: "Quorvel", or "Quorvel.test" when ZINT_SUPPORT is
    // set, so test instances never see the user's own sign-in.
    static std::string defaultService();
    // ZINT_HUB_URL, when set.
    static std::optional<std::string> environmentHubURL();

    // The hub is `testURL` when that is a URL, else the first of
    // `configFiles` (hub.json files: the user's own, then the one installed
    // with the application) that holds a valid configuration.
    Account(std::string service, std::optional<std::string> testURL,
            const std::vector<std::filesystem::path>& configFiles);

    const std::string& service() const { return keyring_.service(); }
    const std::optional<Config>& config() const { return config_; }
    // The hub.json the configuration came from; empty for a test hub or none.
    const std::filesystem::path& configFile() const { return configFile_; }
    // Reads the configuration files again, after the user's own changed.
    // Signed out afterwards (sign out first to end the session on the hub);
    // a sign-in still under way then fails instead of signing in to a hub
    // that is no longer the configured one.
    void reload();
    // Present exactly while signed in.
    const std::shared_ptr<HubClient>& hub() const { return hub_; }
    const std::optional<std::string>& login() const { return login_; }

    // Registers when `invite` is given (even empty), else logs in. `done` runs
    // on the main queue after the state has changed; it never runs once this
    // Account is gone.
    void signIn(std::string login, std::string password, std::optional<std::string> invite, SignInDone done);
    // Asks the hub to end the session without waiting, forgets the
    // credentials, and is signed out at once.
    void signOut();

private:
    const SecretStore keyring_;
    const std::optional<std::string> testURL_;
    const std::vector<std::filesystem::path> configFiles_;
    std::optional<Config> config_;
    std::filesystem::path configFile_;
    // Counts reloads, so that a sign-in finishing late knows its hub is still the one.
    unsigned generation_ = 0;
    std::shared_ptr<HubClient> hub_;
    std::optional<std::string> login_;
    // Lets a sign-in finishing late find out whether this Account still exists.
    std::shared_ptr<Account*> self_;
};
