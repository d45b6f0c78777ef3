#pragma once
// A device reachable right now, and the link by which it is reached.
#include <chrono>
#include <cstdint>
#include <string>

#include "engine/States.h"

struct PeerEntry {
    std::string id;
    std::string name;
    std::string platform;
    Link link = Link::wifi;
    std::string host;  // dotted-quad IPv4
    std::uint16_t port = 0;
    std::string bluetooth;  // the address of a paired device; empty in the table
    std::chrono::steady_clock::time_point seen;
    // The device answered at host:port with a proof only it can make; an
    // entry known from announcements alone is not proven.
    bool proven = false;
};
