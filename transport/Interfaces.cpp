/*
 * Lists the IPv4 networks this computer can broadcast on and finds the one an address belongs to.
 * Entries from getifaddrs pass through usable and become Interface values, with addresses as text
 * and the mask left in network byte order. InterfaceCache reuses such a list until it reaches
 * maxAge.
 */
#include "transport/Interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <memory>
#include <string_view>

#include "transport/Address.h"

namespace {

bool usable(const ifaddrs& entry) {
    constexpr unsigned relevant = IFF_UP | IFF_BROADCAST | IFF_LOOPBACK;
    // One comparison demands that up and broadcast are set and loopback is clear.
    if ((entry.ifa_flags & relevant) != (IFF_UP | IFF_BROADCAST)) return false;
    if (entry.ifa_addr == nullptr || entry.ifa_addr->sa_family != AF_INET) return false;
    if (entry.ifa_netmask == nullptr || entry.ifa_broadaddr == nullptr) return false;
    std::string_view name = entry.ifa_name != nullptr ? entry.ifa_name : "";
    for (std::string_view tunnel : std::array<std::string_view, 3>{"awdl", "llw", "utun"})
        if (name.starts_with(tunnel)) return false;
    return true;
}

in_addr addressOf(const sockaddr* address) { return reinterpret_cast<const sockaddr_in*>(address)->sin_addr; }

}  // namespace

std::vector<Interface> interfaces(const ifaddrs* list) {
    std::vector<Interface> kept;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (!usable(*entry)) continue;
        in_addr address = addressOf(entry->ifa_addr);
        in_addr broadcast = addressOf(entry->ifa_broadaddr);
        std::uint32_t mask = addressOf(entry->ifa_netmask).s_addr;
        // Linux reports the interface's own address as its broadcast address
        // when none was configured; the subnet's top address is the real one.
        if (broadcast.s_addr == address.s_addr) broadcast.s_addr = address.s_addr | ~mask;
        kept.push_back(Interface{entry->ifa_name, text(address), text(broadcast), mask});
    }
    return kept;
}

std::vector<Interface> interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    // Frees the list on return, even if building the result throws.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
    return interfaces(owned.get());
}

std::optional<Interface> interface(const std::string& address, const std::vector<Interface>& list) {
    std::optional<sockaddr_in> wanted = ipv4(address, 0);
    if (!wanted) return std::nullopt;
    for (const Interface& candidate : list) {
        std::optional<sockaddr_in> own = ipv4(candidate.address, 0);
        if (!own) continue;
        if ((candidate.mask & (own->sin_addr.s_addr ^ wanted->sin_addr.s_addr)) == 0) return candidate;
    }
    return std::nullopt;
}

const std::vector<Interface>& InterfaceCache::get() {
    auto now = std::chrono::steady_clock::now();
    // The separate flag lets an empty list count as cached too.
    if (!valid_ || now - read_ >= maxAge) {
        list_ = interfaces();
        read_ = now;
        valid_ = true;
    }
    return list_;
}
