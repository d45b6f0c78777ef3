#pragma once
// Which machine on the local network an IPv4 address belongs to, as the
// kernel's neighbour table knows it: the addresses one machine gives itself
// share its link-layer address.
#include <filesystem>
#include <optional>
#include <string>

namespace Neighbours {

// "aa:bb:cc:dd:ee:ff" for `address` while the table holds a complete entry
// for it; nothing otherwise (not on a local network, not resolved, not IPv4).
std::optional<std::string> linkAddress(const std::string& address,
                                       const std::filesystem::path& table = "/proc/net/arp");

}  // namespace Neighbours
