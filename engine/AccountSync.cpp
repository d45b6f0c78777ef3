/*
 * Turns the hub's list of records into the set of device ids that `lists` answers from, and ties
 * that set to the signed-in session. `devicesIn` reads a response into ids, and `take` stores them
 * only for the hub the account still holds. Signing out or reloading empties the set.
 */
#include "engine/AccountSync.h"

std::optional<std::set<std::string>> AccountSync::devicesIn(const HubClient::Response& response,
                                                            const std::string& own) {
    const Json* items = valueAt(response.value, "items");
    if (response.status != 200 || !items || !items->is_array()) return std::nullopt;
    for (const Json& item : *items)
        if (!item.is_object()) return std::nullopt;
    std::set<std::string> ids;
    for (const Json& item : *items) {
        if (booleanAt(item, "deleted") == true) continue;
        std::optional<std::string> blob = stringAt(item, "blob");
        if (!blob) continue;
        Json record = Json::parse(*blob, nullptr, false);
        std::optional<std::string> id = stringAt(record, "id");
        // A blob that is not JSON parses to a discarded value, which is no object, so that item is
        // skipped without failing the list.
        if (!record.is_object() || !id || *id == own) continue;
        ids.insert(*id);
    }
    return ids;
}

// A null `hub` is turned away first: when signed out it would equal the account's own null hub.
bool AccountSync::take(const std::shared_ptr<HubClient>& hub, std::set<std::string> devices) {
    // Devices of an account signed out meanwhile must not stay trusted.
    if (!hub || account_.hub() != hub || devices == devices_) return false;
    devices_ = std::move(devices);
    return true;
}

void AccountSync::signOut() {
    account_.signOut();
    devices_.clear();
}

void AccountSync::reload() {
    account_.reload();
    devices_.clear();
}

void AccountSync::describe(Json& state, const std::filesystem::path& userHubFile) const {
    const std::optional<Account::Config>& config = account_.config();
    state["account"] = account_.login() ? Json(*account_.login()) : Json(nullptr);
    state["hubReady"] = config.has_value();
    state["hubURL"] = config ? Json(config->url) : Json(nullptr);
    state["hubFile"] = userHubFile.string();
    // Two empty paths would compare equal, hence the check for a configuration file.
    state["hubOwn"] = !account_.configFile().empty() && account_.configFile() == userHubFile;
    state["accountDevices"] = devices_.size();
}
