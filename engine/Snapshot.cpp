// The state the page draws from, built afresh on every request.
#include <algorithm>
#include <memory>

#include "engine/AccountSync.h"
#include "engine/Core.h"
#include "engine/Engine.h"
#include "engine/Limits.h"
#include "engine/Links.h"
#include "platform/Icu.h"
#include "platform/Unicode.h"
#include "transport/Interfaces.h"

namespace {

// The user's collation; the root one where the locale is the plain POSIX one,
// whose order is that of bytes.
using Collator = std::unique_ptr<UCollator, decltype(Icu::Collation::close)>;

// Gives a null collator when ICU cannot open one; sortByName then falls back to comparing bytes.
Collator userCollator() {
    std::string name = Icu::common().defaultLocale();
    // ICU takes an empty name for the root collation, whereas a null one would mean the default
    // locale again.
    if (name == "c" || name.starts_with("en_US_POSIX")) name.clear();
    const Icu::Collation& icu = Icu::collation();
    UErrorCode status = U_ZERO_ERROR;
    Collator collator(icu.open(name.c_str(), &status), icu.close);
    // U_FAILURE is false for ICU's warnings, so a locale that merely falls back to a more general
    // one still yields its collator.
    if (U_FAILURE(status)) return Collator(nullptr, icu.close);
    return collator;
}

// Sorts through a vector copy and writes the result back. Every element must hold a string "name":
// the comparison reads it from a const Json, where a missing key is not created.
void sortByName(Json& peers) {
    Collator collator = userCollator();
    std::vector<Json> list(peers.begin(), peers.end());
    // Stable, so devices whose names compare equal stay in the order peersShown added them: nearby
    // ones before paired ones.
    std::stable_sort(list.begin(), list.end(), [&](const Json& a, const Json& b) {
        std::string left = a["name"].get<std::string>();
        std::string right = b["name"].get<std::string>();
        if (!collator) return left < right;
        // A fresh status for each comparison, since ICU functions do nothing when handed one that
        // already holds a failure.
        UErrorCode status = U_ZERO_ERROR;
        return Icu::collation().compareUtf8(collator.get(), left.data(), static_cast<int32_t>(left.size()),
                                            right.data(), static_cast<int32_t>(right.size()), &status) == UCOL_LESS;
    });
    peers = Json(list);
}

// The devices nearby and, unless one of them has the same name, the paired
// Bluetooth devices; in the user's order of names.
Json peersShown(const std::map<std::string, PeerEntry>& entries, const std::vector<PairedDevice>& paired,
                const std::function<bool(const std::string&)>& trusted) {
    Json peers = Json::array();
    // Lowercased names of the nearby devices only. With "Desk" nearby, a paired "desk" is left
    // out; two paired devices that share a name with each other both stay, as the second loop adds
    // nothing here.
    std::set<std::string> names;
    for (const auto& [id, entry] : entries) {
        peers.push_back({{"id", id},
                         {"name", entry.name},
                         {"platform", entry.platform},
                         {"link", States::word(entry.link)},
                         {"address", entry.host},
                         {"trusted", trusted(id)}});
        names.insert(Unicode::lowercase(entry.name));
    }
    for (const PairedDevice& device : paired) {
        if (names.contains(Unicode::lowercase(device.name))) continue;
        // Paired devices are shown as not trusted without asking `trusted`, and their id is built
        // from the address.
        peers.push_back({{"id", "bt:" + device.address},
                         {"name", device.name},
                         {"platform", device.platform},
                         {"link", States::word(Link::bluetooth)},
                         {"address", device.address},
                         {"trusted", false}});
    }
    sortByName(peers);
    return peers;
}

Json settingsShown(const Preferences& defaults, const std::string& name, const std::filesystem::path& folder) {
    return {{"name", name},
            {"accent", defaults.string("accent")},
            {"theme", defaults.string("theme")},
            {"visible", defaults.boolean("visible")},
            {"autoTrusted", defaults.boolean("autoTrusted")},
            {"acceptAll", defaults.boolean("acceptAll")},
            {"bluetooth", defaults.boolean("bluetooth")},
            {"cable", defaults.boolean("cable")},
            {"folder", folder.string()},
            {"background", true}};
}

// The first offer waiting, with as many of its files as the page lists.
Json offerShown(const Inbox::Pending& first, std::size_t waiting) {
    const Offer& offer = first.offer;
    Json offered = Json::array();
    std::int64_t total = 0;
    // The loop runs over all files even when the list is full, so that the total covers the whole
    // offer. If the limit were 2, files of 5, 7 and 9 bytes would give two listed files, a total
    // of 21 and a count of 3.
    for (const Offer::File& file : offer.files) {
        total += file.size;
        if (offered.size() < Limits::offeredFilesShown) offered.push_back({{"name", file.name}, {"size", file.size}});
    }
    return {{"id", first.id},
            {"peer", offer.from.name},
            {"platform", offer.from.platform},
            {"code", offer.code},
            {"text", offer.text},
            {"total", total},
            {"files", offered},
            {"count", offer.files.size()},
            // How many offers wait in all, this one included.
            {"waiting", waiting}};
}

}  // namespace

// Gathers the parts from their owners into one dictionary. It is not a pure read: it uses up
// notice_, so a call made for any other purpose than showing the result would lose the user's
// notice.
Json Engine::snapshot() {
    MainQueue::assertMainThread();
    Identity me = identity();
    Json trustedDevices = trusted();
    bool bluetoothSetting = core_->defaults.boolean("bluetooth");

    Json files = Json::array();
    for (const Selection::Entry& entry : outbox_.selection().entries())
        files.push_back({{"name", entry.file.name}, {"size", entry.file.size}});
    Json transfers = Json::array();
    for (const auto& job : running_) transfers.push_back(job->snapshot());
    Json trustedList = Json::array();
    for (const auto& [id, name] : trustedDevices.items()) trustedList.push_back({{"id", id}, {"name", name}});
    Json addresses = Json::array();
    for (const Interface& entry : peers_.interfaces()) addresses.push_back(entry.address);

    // With the Bluetooth setting off, the paired devices are not asked for and "bluetoothOn" reads
    // true. A peer counts as trusted if either the local list or the account has it, while the
    // "trusted" array holds the local list alone.
    Json result = {
        {"me", {{"id", me.id()}, {"name", me.name}, {"platform", me.platform}}},
        {"peers",
         peersShown(peers_.entries(), bluetoothSetting ? links_->paired() : std::vector<PairedDevice>{},
                    [&](const std::string& id) { return trustedDevices.contains(id) || account_->lists(id); })},
        {"files", files},
        {"preparing", outbox_.preparing()},
        {"transfers", transfers},
        {"history", history_.entries()},
        {"settings", settingsShown(core_->defaults, me.name, saveFolder())},
        {"trusted", trustedList},
        {"addresses", addresses},
        {"bluetoothOn", bluetoothSetting ? links_->bluetoothPowered() : true},
        {"cableAvailable", links_->cableAvailable()},
        {"notice", notice_},
    };
    account_->describe(result, options_.userHubFile);
    // "connecting" and "incoming" are present only while there is a dial or a waiting offer to
    // show; a reader must allow for either key being absent.
    if (std::optional<Json> dial = dialer_.snapshot()) result["connecting"] = std::move(*dial);
    if (const Inbox::Pending* first = inbox_.first()) result["incoming"] = offerShown(*first, inbox_.waiting());
    // Cleared only now that the result carries the text, so each notice appears in one snapshot.
    notice_.clear();
    return result;
}

// The same dictionary as the snapshot's "incoming", but without touching notice_, so it may be
// asked for at any time between snapshots.
std::optional<Json> Engine::incoming() const {
    if (const Inbox::Pending* first = inbox_.first()) return offerShown(*first, inbox_.waiting());
    return std::nullopt;
}

// Typed views straight from the running jobs, in the order of running_; history is not included.
std::vector<JobView> Engine::transfers() const {
    std::vector<JobView> views;
    for (const auto& job : running_) views.push_back(job->view());
    return views;
}
