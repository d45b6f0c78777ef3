#pragma once
// Small text credentials in the desktop's Secret Service (the keyring), as
// generic items named by a service and an account attribute.
//
// Every call is bounded in time: a Secret Service that never answers would
// otherwise block for the D-Bus time-outs (about 50 s). When none answers,
// nothing is stored anywhere: there is deliberately no file fallback.
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

class SecretStore {
public:
    static constexpr std::chrono::milliseconds defaultTimeLimit{10000};

    explicit SecretStore(std::string service, std::chrono::milliseconds timeLimit = defaultTimeLimit);

    const std::string& service() const { return service_; }

    // The stored text (invalid UTF-8 replaced), or nullopt when there is no
    // such item or the Secret Service cannot be reached in time.
    std::optional<std::string> read(std::string_view account) const;
    // Removes every item of this account, then stores `value` when given.
    // Returns whether the Secret Service confirmed every step; callers that
    // follow the keyring's fail-quietly rule may ignore it.
    bool store(std::string_view account, std::optional<std::string_view> value) const;
    // Removes the items of all these accounts within one time limit.
    bool erase(std::initializer_list<std::string_view> accounts) const;

private:
    std::string service_;
    std::chrono::milliseconds timeLimit_;
};
