#pragma once
// This computer's Zint service over Bluetooth: a BlueZ profile that makes
// paired phones and computers able to reach us, the streams they open, and
// what the Engine needs to show and reach them. Main thread only.
#include "platform/Gio.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "transport/BluetoothBus.h"
#include "wire/ByteStream.h"

// The Zint service class, 8B1F6C2A-6F1E-4A53-9A2E-5B7D0C4E9A11, bytes as written.
inline constexpr std::array<std::uint8_t, 16> zintUUID = {0x8B, 0x1F, 0x6C, 0x2A, 0x6F, 0x1E, 0x4A, 0x53,
                                                          0x9A, 0x2E, 0x5B, 0x7D, 0x0C, 0x4E, 0x9A, 0x11};

// A paired phone or computer that a stream can be opened to.
struct PairedDevice {
    std::string address;   // for RFCOMMStream::connect
    std::string name;      // its alias or name, else the address
    std::string platform;  // "android" for phones, "mac" for computers
    bool operator==(const PairedDevice&) const = default;
};

class Bluetooth {
public:
    static constexpr std::uint16_t requestedChannel = 5;
    static constexpr std::size_t keptStreams = 8;

    // BlueZ on the system bus; without one everything stays off.
    Bluetooth();
    // BlueZ on `bus`; null means no bus at all.
    explicit Bluetooth(GDBusConnection* bus);
    ~Bluetooth();
    Bluetooth(const Bluetooth&) = delete;
    Bluetooth& operator=(const Bluetooth&) = delete;

    // Receives every incoming stream; must return quickly.
    std::function<void(StreamPtr)> incoming = [](StreamPtr) {};

    // Publishes the service when the adapter is on; does nothing while it is
    // published or being published, and nothing at all without BlueZ.
    void start();
    // Withdraws the service.
    void stop();

    // Whether the default adapter exists and is switched on.
    bool powered() const;
    // Paired phones and computers of the default adapter, while it is on.
    std::vector<PairedDevice> paired() const;
    // The most recent incoming streams, oldest first, at most keptStreams.
    std::vector<StreamPtr> recent() const;

private:
    enum class State { off, registering, on };
    struct Incoming {
        StreamPtr stream;
        std::string device;  // BlueZ's object path of the device
    };

    void attach(BluetoothBus::Ptr<GDBusConnection> bus);
    static void busReady(GObject*, GAsyncResult* result, gpointer self);
    static void objectsReady(GObject*, GAsyncResult* result, gpointer self);
    static void ownerChanged(GObject*, GParamSpec*, gpointer self);
    static void registered(GObject* bus, GAsyncResult* result, gpointer self);
    static void profileCall(GDBusConnection*, const char* sender, const char* path, const char* interface,
                            const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

    std::string defaultAdapter() const;
    bool fromBluez(const char* sender) const;
    void accept(GDBusMethodInvocation* invocation, GVariant* parameters);
    void disconnect(const std::string& device);
    void withdraw();

    BluetoothBus::Ptr<GCancellable> cancellable_;
    BluetoothBus::Ptr<GDBusConnection> bus_;
    BluetoothBus::Ptr<GDBusObjectManager> objects_;
    gulong ownerWatch_ = 0;
    std::string profilePath_;
    guint exported_ = 0;
    State state_ = State::off;
    unsigned generation_ = 0;  // tells a stale RegisterProfile reply from the current one
    std::deque<Incoming> streams_;
};
