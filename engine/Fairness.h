#pragma once
// How places that anyone on the network can ask for (connections, offers
// waiting for the user) are shared among the addresses asking.
#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace Fairness {

// The address that gives up one of its places, when all are taken, so that
// a newcomer from `newcomer` gets one: the address holding most, when it
// holds more than the newcomer's address will once let in. None otherwise:
// the newcomer is refused, and two addresses never take turns pushing each
// other out. One host cannot crowd out another however many identities or
// connections it makes up.
inline std::optional<std::string> yielding(const std::map<std::string, std::size_t>& held,
                                           const std::string& newcomer) {
    std::optional<std::string> most;
    std::size_t mostHeld = 0;
    for (const auto& [address, count] : held) {
        if (count > mostHeld) {
            most = address;
            mostHeld = count;
        }
    }
    auto own = held.find(newcomer);
    const std::size_t newcomerWillHold = (own == held.end() ? 0 : own->second) + 1;
    if (!most || mostHeld <= newcomerWillHold) return std::nullopt;
    return most;
}

}  // namespace Fairness
