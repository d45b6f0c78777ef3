/*
 * Merges two sources into one map keyed by device id: heard stores what announcements claim, found
 * stores what a probe answer proved. In both, a lower-ranked link cannot replace an entry that is
 * still fresh, and heard cannot move a proven entry to another host or port. When heard reports
 * elsewhere, the caller asks recheckDue before probing, and found then records the answer. Entries
 * leave through age, drop, or eviction when a new announcement meets a full table.
 */
#include "engine/PeerTable.h"

#include <algorithm>
#include <fstream>

#include "engine/Limits.h"
#include "platform/Unicode.h"
#include "wire/Channel.h"

namespace {

// Interfaces whose sysfs entry marks them as wireless.
std::set<std::string> wirelessInterfaces(const std::filesystem::path& netClass) {
    std::set<std::string> names;
    std::error_code error;
    // With the error code passed in, a directory that can't be opened gives an empty loop, and so
    // an empty set, instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(netClass, error)) {
        std::error_code ignored;
        bool wireless = std::filesystem::exists(entry.path() / "wireless", ignored);
        if (!wireless) {
            std::ifstream uevent(entry.path() / "uevent");
            std::string line;
            while (std::getline(uevent, line))
                if (line == "DEVTYPE=wlan") wireless = true;
        }
        if (wireless) names.insert(entry.path().filename().string());
    }
    return names;
}

// The announced port, when it is one.
std::optional<std::uint16_t> portIn(const Json& payload) {
    const Json* port = valueAt(payload, "port");
    if (!port || !port->is_number_integer()) return std::nullopt;
    // Unsigned values are capped at 1 << 20 before the cast, so one too large for int64_t can't
    // wrap: 2^64 - 1 becomes 1048576 and fails the range check below, as 70000 does.
    std::int64_t number = port->is_number_unsigned()
                              ? static_cast<std::int64_t>(std::min<std::uint64_t>(port->get<std::uint64_t>(), 1 << 20))
                              : port->get<std::int64_t>();
    if (number < 1 || number > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(number);
}

}  // namespace

PeerTable::Heard PeerTable::heard(const Json& payload, const std::string& address, const std::string& ownId,
                                  Clock::time_point now) {
    std::optional<std::string> id = stringAt(payload, "id");
    if (!id || *id == ownId) return Heard::ignored;
    std::optional<std::uint16_t> port = portIn(payload);
    if (!port) return Heard::ignored;
    Link link = linkOf(address);
    auto old = entries_.find(*id);
    // The ignored announcement doesn't refresh `seen`, so once the better link has been silent for
    // Limits::betterLinkHeld the worse one may take over.
    if (old != entries_.end() && States::rank(link) < States::rank(old->second.link) &&
        now - old->second.seen < Limits::betterLinkHeld)
        return Heard::ignored;
    PeerEntry entry{
        *id,
        Unicode::prefixCharacters(Unicode::withoutHiddenControls(stringAt(payload, "name").value_or("Устройство")),
                                  Channel::nameCharacters),
        stringAt(payload, "platform").value_or(""),
        link,
        address,
        *port,
        "",
        now,
        false};
    if (old != entries_.end() && old->second.proven) {
        // Anyone can send an announcement: a proven device moves only once
        // its new address proves the id too.
        if (address != old->second.host || *port != old->second.port) return Heard::elsewhere;
        entry.proven = true;
    }
    // Only a new id can evict; a listed device is overwritten in place and the size stays the
    // same.
    if (old == entries_.end()) {
        // A table full of devices made up by a flood gives way oldest first.
        if (entries_.size() >= Limits::maxPeers)
            entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.seen < b.second.seen;
            }));
        entries_[*id] = entry;
        return Heard::added;
    }
    // Compared before the overwrite below, since `old` points at the entry being replaced. A
    // changed port alone is stored but counts as renewed.
    bool visible = old->second.name != entry.name || old->second.link != entry.link || old->second.host != entry.host;
    old->second = entry;
    return visible ? Heard::changed : Heard::renewed;
}

bool PeerTable::found(const Peer& peer, const std::string& host, Link link, std::uint16_t port, Clock::time_point now) {
    auto old = entries_.find(peer.id);
    // The rule of heard with its own window, Limits::betterLinkProbed; a refused answer leaves the
    // entry untouched, `seen` included.
    if (old != entries_.end() && States::rank(link) < States::rank(old->second.link) &&
        now - old->second.seen < Limits::betterLinkProbed)
        return false;
    bool report = old == entries_.end() || old->second.link != link;
    entries_[peer.id] = PeerEntry{peer.id, peer.name, peer.platform, link, host, port, "", now, true};
    return report;
}

bool PeerTable::recheckDue(const std::string& id, Clock::time_point now) {
    auto last = rechecks_.find(id);
    if (last != rechecks_.end() && now - last->second < Limits::recheckEvery) return false;
    // Expired times are swept out only when the map is full. If it's still full after that, the
    // check is refused, so made-up ids can't grow it past Limits::maxPeers.
    if (rechecks_.size() >= Limits::maxPeers)
        std::erase_if(rechecks_, [&](const auto& item) { return now - item.second >= Limits::recheckEvery; });
    if (rechecks_.size() >= Limits::maxPeers) return false;
    rechecks_[id] = now;
    return true;
}

std::set<std::string> PeerTable::provenHosts() const {
    std::set<std::string> hosts;
    for (const auto& [id, entry] : entries_)
        if (entry.proven) hosts.insert(entry.host);
    return hosts;
}

bool PeerTable::age(Clock::time_point now) {
    return std::erase_if(entries_, [&](const auto& item) {
               const PeerEntry& entry = item.second;
               bool network = entry.link == Link::wifi || entry.link == Link::wired;
               return now - entry.seen >= (network ? Limits::networkPeerAge : Limits::otherPeerAge);
           }) > 0;
}

void PeerTable::drop(Link link) {
    std::erase_if(entries_, [link](const auto& item) { return item.second.link == link; });
}

// The pointer stays valid while other entries are added, but not once its own entry is erased, so
// don't keep it across heard, age or drop.
const PeerEntry* PeerTable::find(const std::string& id) const {
    auto found = entries_.find(id);
    return found == entries_.end() ? nullptr : &found->second;
}

Link PeerTable::linkOf(const std::string& address) {
    if (address == "127.0.0.1") return Link::cable;
    // An address that matches no interface counts as Wi-Fi.
    std::optional<Interface> found = interface(address, interfaceCache_.get());
    if (!found) return Link::wifi;
    if (!wifiInterfaces_) wifiInterfaces_ = wirelessInterfaces(netClass_);
    return wifiInterfaces_->contains(found->name) ? Link::wifi : Link::wired;
}

void PeerTable::typed(const std::string& address) {
    // Erasing first moves a repeated address to the front instead of listing it twice: typing b
    // with a, b stored gives b, a. The resize then cuts the oldest.
    std::erase(typed_, address);
    typed_.insert(typed_.begin(), address);
    if (typed_.size() > Limits::manualAddresses) typed_.resize(Limits::manualAddresses);
}

void PeerTable::setTyped(std::vector<std::string> addresses) { typed_ = std::move(addresses); }
