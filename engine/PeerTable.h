#pragma once
// The devices reachable right now: what their announcements and the answers
// to probes say, by which link each is best reached, and when each is gone.
// Anyone on the network can announce anything, so the table is capped and a
// flood gives way oldest first (Limits::maxPeers). Also keeps the addresses
// the user typed, which are asked again and again. Main thread only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/PeerEntry.h"
#include "engine/States.h"
#include "transport/Interfaces.h"
#include "wire/Identity.h"
#include "wire/Json.h"

class PeerTable {
public:
    using Clock = std::chrono::steady_clock;

    // `netClass` is where Wi-Fi devices are recognised (/sys/class/net).
    explicit PeerTable(std::filesystem::path netClass) : netClass_(std::move(netClass)) {}

    // What an announcement did to the table.
    enum class Heard {
        ignored,  // not a valid announcement, our own, or a worse link than a fresh one
        added,    // a device not listed before
        changed,  // a listed device whose name, link or address the page shows differently
        renewed,  // a listed device heard again, nothing visible changed
        // a proven device announced from another address: nothing changed;
        // that address must prove the id first
        elsewhere,
    };
    Heard heard(const Json& payload, const std::string& address, const std::string& ownId,
                Clock::time_point now = Clock::now());
    // A device answered a probe at host:port over `link`; true when the page
    // shows that (a device new to the table, or on another link).
    bool found(const Peer& peer, const std::string& host, Link link, std::uint16_t port,
               Clock::time_point now = Clock::now());
    // Whether a proven device's id may be checked again at another address
    // now (at most every Limits::recheckEvery); counts the check as made.
    bool recheckDue(const std::string& id, Clock::time_point now = Clock::now());
    // Where devices proved who they are.
    std::set<std::string> provenHosts() const;
    // Drops the devices that stayed silent too long; true when any went.
    bool age(Clock::time_point now = Clock::now());
    // Drops every device on `link` (the cable was pulled).
    void drop(Link link);

    const std::map<std::string, PeerEntry>& entries() const { return entries_; }
    const PeerEntry* find(const std::string& id) const;

    // How a connection from `address` reaches us: the loopback is the cable,
    // an address on a wireless interface's subnet Wi-Fi, on another one wired.
    Link linkOf(const std::string& address);
    // This computer's addresses the page shows.
    const std::vector<Interface>& interfaces() { return interfaceCache_.get(); }

    // The typed addresses, newest first; `typed` puts one first, keeping
    // Limits::manualAddresses.
    const std::vector<std::string>& typed() const { return typed_; }
    void typed(const std::string& address);
    void setTyped(std::vector<std::string> addresses);

private:
    std::filesystem::path netClass_;
    std::map<std::string, PeerEntry> entries_;
    std::vector<std::string> typed_;
    std::map<std::string, Clock::time_point> rechecks_;  // by device id
    InterfaceCache interfaceCache_;
    std::optional<std::set<std::string>> wifiInterfaces_;  // read once, when first needed
};
