#pragma once
// The IPv4 interfaces that can carry announcements.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ifaddrs;

struct Interface {
    std::string name;
    std::string address;
    std::string broadcast;
    // The netmask exactly as the socket address holds it (network byte order).
    std::uint32_t mask = 0;

    bool operator==(const Interface&) const = default;
};

// Up, broadcast-capable, not loopback, IPv4 with a netmask and a broadcast
// address, and not one of the system's private tunnels; one entry per IPv4
// address, in the system's order. Read afresh on every call; empty when the
// list cannot be read.
std::vector<Interface> interfaces();
// The same filter over a given getifaddrs list.
std::vector<Interface> interfaces(const ifaddrs* list);

// The interface list read at most once per `maxAge`: asked for every
// announcement heard, it must not cost a system call each time. Not
// thread-safe.
class InterfaceCache {
public:
    static constexpr std::chrono::milliseconds maxAge{2000};
    const std::vector<Interface>& get();

private:
    std::vector<Interface> list_;
    std::chrono::steady_clock::time_point read_{};
    bool valid_ = false;
};

// The first interface whose subnet holds dotted-quad `address`.
std::optional<Interface> interface(const std::string& address, const std::vector<Interface>& list);
