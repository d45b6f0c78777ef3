#pragma once
// A device reachable right now, and the links by which one can be reached.
#include <chrono>
#include <cstdint>
#include <string>

struct PeerEntry {
    std::string id;
    std::string name;
    std::string platform;
    std::string link;  // "cable", "wired", "wifi", "manual" or "bluetooth"
    std::string host;  // dotted-quad IPv4
    std::uint16_t port = 0;
    std::string bluetooth;  // the address of a paired device; empty in the table
    std::chrono::steady_clock::time_point seen;
};

namespace Links {

// Higher is better: cable 4, wired 3, wifi 2, manual 1, anything else 0.
int rank(const std::string& link);

}  // namespace Links
