#pragma once
// A private D-Bus system bus with python3-dbusmock's BlueZ template on it,
// so that a test can play bluetoothd: add adapters and devices, switch power,
// read the calls the program made and hand it RFCOMM sockets.
#include <gio/gio.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Owned.h"
#include "transport/BluetoothBus.h"

using Variant = Owned<GVariant, g_variant_unref>;

class MockBluez {
public:
    // Starts the private bus only; startBluez() brings the daemon's stand-in.
    // Throws std::runtime_error with the reason when that cannot be done.
    MockBluez();
    ~MockBluez();
    MockBluez(const MockBluez&) = delete;
    MockBluez& operator=(const MockBluez&) = delete;

    void startBluez();
    void stopBluez();

    const std::string& address() const { return address_; }
    // A new connection of the program under test to the private bus.
    BluetoothBus::Ptr<GDBusConnection> connect() const;

    // Calls a method on the bus from the test's own connection, letting the
    // main loop run meanwhile so the program can answer. Throws on errors.
    Variant call(const std::string& destination, const std::string& path, const std::string& interface,
                 const std::string& method, GVariant* parameters, int fd = -1);

    std::string addAdapter(const std::string& name);
    void setPowered(const std::string& adapter, bool on);
    // A paired (or not) device with this class of device; `name` may be empty.
    std::string addDevice(const std::string& adapter, const std::string& address, const std::string& name,
                          std::uint32_t deviceClass, bool paired = true);
    void update(const std::string& path, const std::string& interface, GVariant* properties);

    // The arguments of every call to `method` that the mock logged on BlueZ's
    // manager object, oldest first.
    std::vector<Variant> calls(const std::string& method);
    // BlueZ's side of an incoming channel: NewConnection on the profile that
    // `owner` registered at `profile`, sent by the BlueZ stand-in itself.
    void deliver(const std::string& owner, const std::string& profile, const std::string& device, int fd);
    void requestDisconnection(const std::string& owner, const std::string& profile, const std::string& device);
    void release(const std::string& owner, const std::string& profile);

    static constexpr const char* root = "/org/bluez";

private:
    std::string folder_;
    std::string address_;
    GPid daemon_ = 0;
    GPid bluez_ = 0;
    BluetoothBus::Ptr<GDBusConnection> control_;
};
