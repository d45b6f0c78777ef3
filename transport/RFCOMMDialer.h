#pragma once
// How an outgoing RFCOMM channel is reached: BlueZ must know the device, its
// SDP records must name the Zint service with an RFCOMM channel, and that
// channel must open. Each step is a replaceable function so that the opening
// sequence runs without Bluetooth hardware.
#include "platform/Gio.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// What a device's SDP records say about the Zint service.
struct ServiceSearch {
    enum class Outcome {
        noAnswer,   // the query was refused or failed
        noService,  // answered, but no Zint record with an RFCOMM channel
        found,
    };
    Outcome outcome = Outcome::noAnswer;
    std::uint8_t channel = 0;
};

struct RFCOMMDialer {
    // Whether BlueZ knows a device with this address.
    std::function<bool(const std::string& address)> knows;
    // Queries the device's SDP records; may run past `searchLimit`, the
    // caller stops waiting then.
    std::function<ServiceSearch(const std::string& address)> search;
    // A connected socket that the caller owns, or -1; gives up at `limit`.
    std::function<int(const std::string& address, std::uint8_t channel, std::chrono::milliseconds limit)> open;
    std::chrono::milliseconds searchLimit = std::chrono::seconds(15);
    std::chrono::milliseconds openLimit = std::chrono::seconds(20);

    // BlueZ on `bus` (null: the system bus), libbluetooth's SDP client and
    // the kernel's RFCOMM sockets.
    static RFCOMMDialer system(GDBusConnection* bus = nullptr);
};
