#pragma once
// The account the user signed in to and the devices its hub lists: those
// devices are trusted like the ones the user chose, for as long as the
// account that listed them stays signed in. Main thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/Account.h"
#include "account/HubClient.h"
#include "wire/Json.h"

class AccountSync {
public:
    AccountSync(std::string service, std::optional<std::string> testURL,
                const std::vector<std::filesystem::path>& configFiles)
        : account_(std::move(service), std::move(testURL), configFiles) {}

    Account& account() { return account_; }
    // Present exactly while signed in.
    const std::shared_ptr<HubClient>& hub() const { return account_.hub(); }

    // The ids of the account's other devices in the hub's list response;
    // nullopt unless it is a 200 with a list of objects under "items".
    // Deleted records, records that are no device and `own` are left out.
    static std::optional<std::set<std::string>> devicesIn(const HubClient::Response& response, const std::string& own);
    // Takes the devices `hub` listed; false (and nothing taken) when that hub
    // is no longer the signed-in one, or the list is the same as before.
    bool take(const std::shared_ptr<HubClient>& hub, std::set<std::string> devices);
    bool lists(const std::string& id) const { return devices_.contains(id); }

    // Ends the session; its devices are trusted no more.
    void signOut();
    // Reads the hub configuration again (signed out afterwards).
    void reload();

    // The account's part of the page's state: the login, the hub, whether it
    // is the user's own hub.json (`userHubFile`, which the page may remove),
    // how many devices the account lists.
    void describe(Json& state, const std::filesystem::path& userHubFile) const;

private:
    Account account_;
    std::set<std::string> devices_;
};
