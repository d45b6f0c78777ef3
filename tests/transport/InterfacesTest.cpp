/*
 * Checks how interfaces() filters and completes a getifaddrs list, and how interface() finds the
 * entry whose subnet holds an address. FakeList builds such lists from plain text rows, so odd
 * combinations of flags and missing fields can be tried on any machine. Two further tests read
 * real lists: the machine's own, where only general rules can be checked, and that of a test
 * namespace, whose content is known exactly.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <deque>

#include "TestNet.h"
#include "transport/Address.h"
#include "transport/Interfaces.h"

namespace {

// The two flags an entry needs to be kept; rows carrying both are dropped for some other reason.
constexpr unsigned upBroadcast = IFF_UP | IFF_BROADCAST;

// Builds a getifaddrs-style list whose entries point into storage it owns.
class FakeList {
public:
    struct Entry {
        const char* name;
        unsigned flags;
        const char* address;  // nullptr: none; "v6": an IPv6 address
        const char* mask;
        const char* broadcast;
    };

    explicit FakeList(const std::vector<Entry>& entries) {
        // Sized once before any pointer is taken, because ifa_next points into this vector and
        // growth would move the nodes.
        nodes_.resize(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            ifaddrs& node = nodes_[i];
            node.ifa_next = i + 1 < entries.size() ? &nodes_[i + 1] : nullptr;
            node.ifa_name = const_cast<char*>(entries[i].name);
            node.ifa_flags = entries[i].flags;
            node.ifa_addr = socketAddress(entries[i].address);
            node.ifa_netmask = socketAddress(entries[i].mask);
            node.ifa_broadaddr = socketAddress(entries[i].broadcast);
        }
    }
    // An empty list is a null pointer, as with getifaddrs.
    const ifaddrs* first() const { return nodes_.empty() ? nullptr : &nodes_[0]; }

private:
    // Turns a row's text into a socket address that lives as long as the list. Null stays null, to
    // stand for a field the system left out.
    sockaddr* socketAddress(const char* text) {
        if (text == nullptr) return nullptr;
        if (std::string(text) == "v6") {
            sockaddr_in6& six = v6_.emplace_back();
            six.sin6_family = AF_INET6;
            six.sin6_addr = in6addr_loopback;
            return reinterpret_cast<sockaddr*>(&six);
        }
        sockaddr_in& four = v4_.emplace_back(*ipv4(text, 0));
        return reinterpret_cast<sockaddr*>(&four);
    }

    std::vector<ifaddrs> nodes_;
    // Deques, because adding at the end leaves earlier elements where they are. In a vector, the
    // pointers already stored in the nodes would dangle after a reallocation.
    std::deque<sockaddr_in> v4_;
    std::deque<sockaddr_in6> v6_;
};

// In network byte order, the form in which Interface keeps its mask.
std::uint32_t mask(const char* text) { return ipv4(text, 0)->sin_addr.s_addr; }

}  // namespace

// utun3, awdl0 and llw0 have the right flags and full addresses, so only their names can rule them
// out. lo, eth1 and tun0 fail on flags, eth2, eth3 and eth4 on a missing field.
TEST(Interfaces, OnlyUpBroadcastIPv4InterfacesOutsideTheTunnelsRemain) {
    FakeList list({
        {"eth0", upBroadcast, "192.168.1.5", "255.255.255.0", "192.168.1.255"},
        {"lo", upBroadcast | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0", "127.255.255.255"},
        {"eth1", IFF_BROADCAST, "10.1.0.2", "255.255.0.0", "10.1.255.255"},
        {"tun0", IFF_UP | IFF_POINTOPOINT, "10.8.0.1", "255.255.255.0", "10.8.0.255"},
        {"eth0", upBroadcast, "v6", "v6", "v6"},
        {"utun3", upBroadcast, "10.2.0.1", "255.255.255.0", "10.2.0.255"},
        {"awdl0", upBroadcast, "10.3.0.1", "255.255.255.0", "10.3.0.255"},
        {"llw0", upBroadcast, "10.4.0.1", "255.255.255.0", "10.4.0.255"},
        {"eth2", upBroadcast, "10.5.0.1", nullptr, "10.5.0.255"},
        {"eth3", upBroadcast, "10.6.0.1", "255.255.255.0", nullptr},
        {"eth4", upBroadcast, nullptr, "255.255.255.0", "10.7.0.255"},
        // A second address on one interface is a second entry.
        {"eth0", upBroadcast, "172.16.4.9", "255.255.240.0", "172.16.15.255"},
        // No broadcast configured: Linux repeats the address itself.
        {"wlan0", upBroadcast | IFF_RUNNING, "10.9.8.7", "255.255.255.0", "10.9.8.7"},
    });
    std::vector<Interface> expected{
        {"eth0", "192.168.1.5", "192.168.1.255", mask("255.255.255.0")},
        {"eth0", "172.16.4.9", "172.16.15.255", mask("255.255.240.0")},
        {"wlan0", "10.9.8.7", "10.9.8.255", mask("255.255.255.0")},
    };
    EXPECT_EQ(interfaces(list.first()), expected);
    EXPECT_TRUE(interfaces(nullptr).empty());
}

TEST(Interfaces, MachineListHoldsNoLoopback) {
    for (const Interface& entry : interfaces()) {
        // rfind with position 0 looks only at the start of the text and returns 0 when the address
        // begins with "127.".
        EXPECT_NE(entry.address.rfind("127.", 0), 0u) << entry.name;
        EXPECT_TRUE(ipv4(entry.broadcast, 0)) << entry.name;
    }
}

TEST(Interfaces, NamespaceListShowsExactlyItsOwnInterface) {
    if (auto reason = TestNet::unavailable()) GTEST_SKIP() << *reason;
    TestNet net(1);
    ASSERT_EQ(net.hosts().size(), 1u);
    std::vector<Interface> found;
    // The list depends on the namespace of the calling thread, so the call itself has to run
    // inside.
    runIn(net.hosts()[0].ns, [&] { found = interfaces(); });
    std::vector<Interface> expected{{"eth0", net.hosts()[0].address, "10.77.0.255", mask("255.255.255.0")}};
    EXPECT_EQ(found, expected);
}

TEST(Interfaces, AddressMatchesTheFirstSubnetHoldingIt) {
    // The first row has a zero mask, which would match any address if its unreadable own address
    // were not refused first.
    std::vector<Interface> list{
        {"bad", "not-an-address", "", 0},
        {"eth0", "192.168.1.5", "192.168.1.255", mask("255.255.255.0")},
        {"eth1", "192.168.1.9", "192.168.1.255", mask("255.255.0.0")},
        {"wlan0", "10.0.0.2", "10.0.0.255", mask("255.255.255.0")},
    };
    struct Case {
        const char* address;
        const char* name;  // nullptr: no match
    };
    for (Case c : std::initializer_list<Case>{{"192.168.1.77", "eth0"},
                                              {"192.168.7.1", "eth1"},
                                              {"10.0.0.200", "wlan0"},
                                              {"10.0.1.1", nullptr},
                                              {"phone.local", nullptr},
                                              {"", nullptr}}) {
        std::optional<Interface> match = interface(c.address, list);
        if (c.name == nullptr) {
            EXPECT_FALSE(match) << c.address;
        } else {
            // Stops the test here on a missing match, since the next line reads through it.
            ASSERT_TRUE(match) << c.address;
            EXPECT_EQ(match->name, c.name) << c.address;
        }
    }
}
