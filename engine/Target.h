#pragma once
// What a user names as the device to send to: an IPv4 address, with or
// without a port, or a device's id as the list of devices shows it. The
// programs read it here rather than from the transports.
#include <cstdint>
#include <optional>
#include <string>

namespace Target {

struct Address {
    std::string host;
    std::uint16_t port;
};

// An IPv4 address with an optional port ("192.168.0.5", "192.168.0.5:53531";
// without one the listener's usual port); nothing for anything else. Only an
// IPv4 address carries a port after a colon: a Bluetooth device's id ("bt:"
// and its address) is full of colons.
std::optional<Address> address(const std::string& target);

// Why `target` cannot name a device: it looks like an address (digits, dots
// and colons) but is not a usable one. Nothing for an address or anything
// that may be a device id.
std::optional<std::string> problem(const std::string& target);

// Whether a send's error says that nothing answered at the address.
bool unanswered(const std::string& error);

}  // namespace Target
