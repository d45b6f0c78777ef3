#pragma once
// The D-Bus side of Bluetooth: BlueZ lives on the system bus, which tests
// replace with a private bus of their own.
#include "platform/Gio.h"

#include <memory>
#include <string>

namespace BluetoothBus {

struct Unref {
    void operator()(gpointer object) const { Gio::library().objectUnref(object); }
};
// An owned reference to a GObject.
template <typename T>
using Ptr = std::unique_ptr<T, Unref>;

// Takes a new reference to `object` (which may be null).
template <typename T>
Ptr<T> share(T* object) {
    return Ptr<T>(object ? static_cast<T*>(Gio::library().objectRef(object)) : nullptr);
}

// A message-bus connection to `address`; null when nothing answers there.
Ptr<GDBusConnection> open(const std::string& address);

// The system bus, or null when the machine has none.
Ptr<GDBusConnection> system();

inline constexpr const char* bluezName = "org.bluez";

}  // namespace BluetoothBus
