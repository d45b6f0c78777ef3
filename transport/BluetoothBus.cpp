/*
 * Opens D-Bus connections synchronously and reports failure as a null pointer; the GError is freed
 * on the spot, so callers learn only that there is no bus.
 */
#include "transport/BluetoothBus.h"

namespace BluetoothBus {

Ptr<GDBusConnection> open(const std::string& address) {
    // A connection made by address sends the bus its Hello only with the second flag.
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GError* error = nullptr;
    GDBusConnection* bus = Gio::library().connectionForAddress(address.c_str(), flags, nullptr, nullptr, &error);
    g_clear_error(&error);
    return Ptr<GDBusConnection>(bus);
}

Ptr<GDBusConnection> system() {
    GError* error = nullptr;
    GDBusConnection* bus = Gio::library().busGetSync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    g_clear_error(&error);
    // A restarted system bus must not take the whole program down with it.
    if (bus) Gio::library().setExitOnClose(bus, FALSE);
    return Ptr<GDBusConnection>(bus);
}

}  // namespace BluetoothBus
