/*
 * Takes in RFCOMM connections that BlueZ hands over on the system bus, through asynchronous GLib
 * calls. Setup runs from the bus to BlueZ's object manager; until objectsReady has stored that,
 * powered is false and start does nothing. start exports a profile object and registers it, after
 * which BlueZ's calls arrive in profileCall, and accept turns each socket into a stream for
 * incoming. Callbacks carry a plain pointer to the object, so they check for cancellation before
 * they use it. generation_ marks which registration a reply belongs to.
 */
#include "transport/Bluetooth.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "transport/RFCOMMStream.h"

namespace {

constexpr const char* adapterInterface = "org.bluez.Adapter1";
constexpr const char* deviceInterface = "org.bluez.Device1";
constexpr const char* profileManager = "org.bluez.ProfileManager1";
constexpr const char* bluezRoot = "/org/bluez";

constexpr const char* profileXml =
    "<node><interface name='org.bluez.Profile1'>"
    "<method name='Release'/>"
    "<method name='NewConnection'>"
    "<arg type='o' name='device' direction='in'/>"
    "<arg type='h' name='fd' direction='in'/>"
    "<arg type='a{sv}' name='fd_properties' direction='in'/>"
    "</method>"
    "<method name='RequestDisconnection'><arg type='o' name='device' direction='in'/></method>"
    "</interface></node>";

// Classes of device, bits 8-12: the major class.
constexpr std::uint32_t majorComputer = 1;
constexpr std::uint32_t majorPhone = 2;

// A null error gives false, so callers may ask before they know whether the call failed.
bool cancelled(const GError* error) {
    return g_error_matches(error, Gio::library().ioErrorQuark(), G_IO_ERROR_CANCELLED);
}

std::string uuidText() {
    // 32 hex digits, four dashes and the terminating zero.
    char text[37];
    const auto& u = zintUUID;
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                  u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return text;
}

std::string nextProfilePath() {
    // Each Bluetooth object gets a path of its own, the first one ending in profile1, so two of
    // them can be exported on the same connection.
    static std::atomic<unsigned> count{0};
    return "/org/quorvel/zint/profile" + std::to_string(++count);
}

GDBusInterfaceInfo* profileInterface() {
    // Parsed once and kept for good, because the interface returned belongs to this node.
    static GDBusNodeInfo* node = Gio::library().nodeInfoFromXml(profileXml, nullptr);
    return node->interfaces[0];
}

// Cached BlueZ properties: reading them never touches the bus.
using Proxy = BluetoothBus::Ptr<GDBusProxy>;

// Null when the object lacks the interface; callers use that to tell adapters and devices from
// other objects.
Proxy proxyOf(GDBusObject* object, const char* interface) {
    return Proxy(G_DBUS_PROXY(Gio::library().objectInterface(object, interface)));
}

// The caller owns the value returned and must unref it. A value of another type is released here
// and counts as missing, so the typed getters below never meet a type they cannot read.
std::optional<GVariant*> cached(GDBusProxy* proxy, const char* name, const GVariantType* type) {
    GVariant* value = Gio::library().cachedProperty(proxy, name);
    if (!value) return std::nullopt;
    if (g_variant_is_of_type(value, type)) return value;
    g_variant_unref(value);
    return std::nullopt;
}

std::string text(GDBusProxy* proxy, const char* name) {
    auto value = cached(proxy, name, G_VARIANT_TYPE_STRING);
    // BlueZ gives a device's Adapter as an object path and its Alias as a string;
    // g_variant_get_string reads both.
    if (!value) value = cached(proxy, name, G_VARIANT_TYPE_OBJECT_PATH);
    if (!value) return {};
    std::string result = g_variant_get_string(*value, nullptr);
    g_variant_unref(*value);
    return result;
}

bool flag(GDBusProxy* proxy, const char* name) {
    auto value = cached(proxy, name, G_VARIANT_TYPE_BOOLEAN);
    if (!value) return false;
    bool result = g_variant_get_boolean(*value);
    g_variant_unref(*value);
    return result;
}

// A missing property stays distinct from zero, which lets paired skip a device without a Class.
std::optional<std::uint32_t> number(GDBusProxy* proxy, const char* name) {
    auto value = cached(proxy, name, G_VARIANT_TYPE_UINT32);
    if (!value) return std::nullopt;
    std::uint32_t result = g_variant_get_uint32(*value);
    g_variant_unref(*value);
    return result;
}

// BlueZ manages objects in no stable order; sorting by path keeps lists
// steady from one snapshot to the next.
std::vector<BluetoothBus::Ptr<GDBusObject>> sortedObjects(GDBusObjectManager* manager) {
    std::vector<BluetoothBus::Ptr<GDBusObject>> objects;
    GList* list = Gio::library().managerObjects(manager);
    // Each object comes with a reference, which the Ptr takes over; only the list's own cells are
    // left to free.
    for (GList* item = list; item; item = item->next) objects.emplace_back(G_DBUS_OBJECT(item->data));
    g_list_free(list);
    std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) {
        return std::string_view(Gio::library().objectPath(a.get())) <
               std::string_view(Gio::library().objectPath(b.get()));
    });
    return objects;
}

// BlueZ reports a device that never told its name under its address with
// dashes as alias; such a device is shown by its real address instead.
std::string displayName(const std::string& alias, const std::string& name, const std::string& address) {
    std::string dashed = address;
    std::replace(dashed.begin(), dashed.end(), ':', '-');
    if (!alias.empty() && alias != dashed) return alias;
    if (!name.empty()) return name;
    return address;
}

// What the registration reply needs. It lives on the heap because the reply arrives after start
// has returned, and registered frees it in every case.
struct Pending {
    Bluetooth* self;
    unsigned generation;
};

}  // namespace

Bluetooth::Bluetooth() : cancellable_(Gio::library().cancellableNew()), profilePath_(nextProfilePath()) {
    Gio::library().busGet(G_BUS_TYPE_SYSTEM, cancellable_.get(), busReady, this);
}

Bluetooth::Bluetooth(GDBusConnection* bus)
    : cancellable_(Gio::library().cancellableNew()), profilePath_(nextProfilePath()) {
    if (bus) attach(BluetoothBus::share(bus));
}

Bluetooth::~Bluetooth() {
    // Cancelling comes first: callbacks still to come then find a cancelled error and return
    // without touching this object. The owner signal is disconnected next, and stop goes last
    // since it still needs the bus.
    Gio::library().cancellableCancel(cancellable_.get());
    if (ownerWatch_) Gio::library().signalDisconnect(objects_.get(), ownerWatch_);
    stop();
}

void Bluetooth::busReady(GObject*, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    BluetoothBus::Ptr<GDBusConnection> bus(Gio::library().busGetFinish(result, &error));
    bool stale = cancelled(error);  // the Bluetooth object may be gone
    g_clear_error(&error);
    if (stale || !bus) return;
    // A restarted system bus must not take the whole program down with it.
    Gio::library().setExitOnClose(bus.get(), FALSE);
    static_cast<Bluetooth*>(self)->attach(std::move(bus));
}

void Bluetooth::attach(BluetoothBus::Ptr<GDBusConnection> bus) {
    bus_ = std::move(bus);
    // Without auto-start, looking for BlueZ does not launch it.
    Gio::library().managerNew(bus_.get(), G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_DO_NOT_AUTO_START, BluetoothBus::bluezName,
                              "/", nullptr, nullptr, nullptr, cancellable_.get(), objectsReady, this);
}

void Bluetooth::objectsReady(GObject*, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    BluetoothBus::Ptr<GDBusObjectManager> objects(Gio::library().managerNewFinish(result, &error));
    bool stale = cancelled(error);
    g_clear_error(&error);
    if (stale || !objects) return;
    auto* bluetooth = static_cast<Bluetooth*>(self);
    bluetooth->objects_ = std::move(objects);
    // The signal carries a plain pointer too, so the handler is kept in ownerWatch_ for the
    // destructor to disconnect.
    bluetooth->ownerWatch_ = Gio::library().signalConnect(bluetooth->objects_.get(), "notify::name-owner",
                                                          G_CALLBACK(ownerChanged), self, nullptr, GConnectFlags(0));
}

// A BlueZ that left the bus, or was replaced, has forgotten the profile: the
// next start() registers it with whichever daemon is there then.
void Bluetooth::ownerChanged(GObject*, GParamSpec*, gpointer self) { static_cast<Bluetooth*>(self)->withdraw(); }

std::string Bluetooth::defaultAdapter() const {
    if (!objects_) return {};
    // BlueZ's default adapter is its first one, hci0 before hci1.
    for (const auto& object : sortedObjects(objects_.get()))
        if (proxyOf(object.get(), adapterInterface)) return Gio::library().objectPath(object.get());
    return {};
}

// Looked up anew on each call, so an adapter that is added, removed or switched off shows in the
// next answer. It is false as long as objects_ is not set.
bool Bluetooth::powered() const {
    std::string adapter = defaultAdapter();
    if (adapter.empty()) return false;
    Proxy proxy(G_DBUS_PROXY(Gio::library().managerInterface(objects_.get(), adapter.c_str(), adapterInterface)));
    return proxy && flag(proxy.get(), "Powered");
}

std::vector<PairedDevice> Bluetooth::paired() const {
    if (!powered()) return {};
    std::string adapter = defaultAdapter();
    std::vector<PairedDevice> devices;
    for (const auto& object : sortedObjects(objects_.get())) {
        Proxy device = proxyOf(object.get(), deviceInterface);
        // Devices paired with another adapter are left out, as only the default one is used here.
        if (!device || !flag(device.get(), "Paired") || text(device.get(), "Adapter") != adapter) continue;
        auto deviceClass = number(device.get(), "Class");
        std::string address = text(device.get(), "Address");
        if (!deviceClass || address.empty()) continue;
        // For class 0x5A020C the shift gives 0x5A02, and its low five bits are 2, a phone.
        std::uint32_t major = (*deviceClass >> 8) & 0x1F;
        if (major != majorComputer && major != majorPhone) continue;
        devices.push_back({address, displayName(text(device.get(), "Alias"), text(device.get(), "Name"), address),
                           major == majorPhone ? "android" : "mac"});
    }
    return devices;
}

// Oldest first; streams that have been closed may still be among them.
std::vector<StreamPtr> Bluetooth::recent() const {
    std::vector<StreamPtr> streams;
    for (const auto& entry : streams_) streams.push_back(entry.stream);
    return streams;
}

// Does nothing while a registration is under way or stands. After a failure the state is off
// again, so a later call tries anew.
void Bluetooth::start() {
    if (state_ != State::off || !powered()) return;
    static const GDBusInterfaceVTable vtable = {profileCall, nullptr, nullptr, {}};
    // The object is exported before BlueZ hears of it, since BlueZ may call it as soon as the
    // profile is registered.
    exported_ = Gio::library().registerObject(bus_.get(), profilePath_.c_str(), profileInterface(), &vtable, this,
                                              nullptr, nullptr);
    if (exported_ == 0) return;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "Name", g_variant_new_string("Zint"));
    g_variant_builder_add(&options, "{sv}", "Role", g_variant_new_string("server"));
    g_variant_builder_add(&options, "{sv}", "Channel", g_variant_new_uint16(requestedChannel));
    state_ = State::registering;
    // withdraw raises the number too: start, stop and start again make it 1, 2 and 3, and a late
    // reply to the first start, still carrying 1, is ignored. The reply callback takes over the
    // allocation.
    auto pending = std::make_unique<Pending>(Pending{this, ++generation_});
    Gio::library().call(bus_.get(), BluetoothBus::bluezName, bluezRoot, profileManager, "RegisterProfile",
                        g_variant_new("(osa{sv})", profilePath_.c_str(), uuidText().c_str(), &options), nullptr,
                        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_.get(), registered, pending.release());
}

void Bluetooth::registered(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = Gio::library().callFinish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) g_variant_unref(reply);
    bool stale = cancelled(error);
    // A profile still registered from before counts as ours.
    bool exists = false;
    // The error's name has to be read before the error is cleared.
    if (error && Gio::library().dbusErrorIsRemote(error)) {
        char* name = Gio::library().dbusErrorRemoteName(error);
        exists = g_strcmp0(name, "org.bluez.Error.AlreadyExists") == 0;
        g_free(name);
    }
    g_clear_error(&error);
    // After a cancel the object may be gone, so this check comes before the first use of self.
    if (stale) return;
    Bluetooth* self = pending->self;
    if (pending->generation != self->generation_) return;
    // A refusal withdraws the exported object, which leaves the state off for the next start.
    if (reply || exists) self->state_ = State::on;
    else self->withdraw();
}

void Bluetooth::stop() {
    if (state_ == State::off) return;
    // Sent without the cancellable, which the destructor has already cancelled, and without a
    // callback, so no reply can reach an object that is gone.
    Gio::library().call(bus_.get(), BluetoothBus::bluezName, bluezRoot, profileManager, "UnregisterProfile",
                        g_variant_new("(o)", profilePath_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                        nullptr, nullptr, nullptr);
    withdraw();
}

// Forgets the profile on this side only and sends BlueZ nothing. The new generation makes a
// registration reply still on its way count for nothing; streams already accepted stay as they
// are.
void Bluetooth::withdraw() {
    ++generation_;
    if (exported_) Gio::library().unregisterObject(bus_.get(), exported_);
    exported_ = 0;
    state_ = State::off;
}

// Only the BlueZ daemon may hand us connections: anyone else on the system
// bus could otherwise feed the Engine arbitrary sockets or drop our profile.
bool Bluetooth::fromBluez(const char* sender) const {
    if (!objects_ || !sender) return false;
    // The owner is null when BlueZ is not on the bus; it then differs from any sender, and the
    // call is refused.
    char* owner = Gio::library().managerNameOwner(G_DBUS_OBJECT_MANAGER_CLIENT(objects_.get()));
    bool same = g_strcmp0(owner, sender) == 0;
    g_free(owner);
    return same;
}

void Bluetooth::profileCall(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* bluetooth = static_cast<Bluetooth*>(self);
    if (!bluetooth->fromBluez(sender)) {
        Gio::library().invocationReturnError(invocation, "org.bluez.Error.Rejected", "Not from BlueZ");
        return;
    }
    std::string_view name = method;
    if (name == "NewConnection") {
        bluetooth->accept(invocation, parameters);
    } else if (name == "RequestDisconnection") {
        const char* device = nullptr;
        g_variant_get(parameters, "(&o)", &device);
        // Copied because the path points into the parameters, which may go away with the
        // invocation once it is answered.
        std::string path = device;
        Gio::library().invocationReturn(invocation, nullptr);
        bluetooth->disconnect(path);
    } else {
        // Release: BlueZ has dropped the profile on its own.
        Gio::library().invocationReturn(invocation, nullptr);
        bluetooth->withdraw();
    }
}

void Bluetooth::accept(GDBusMethodInvocation* invocation, GVariant* parameters) {
    const char* path = nullptr;
    gint32 index = -1;
    g_variant_get_child(parameters, 0, "&o", &path);
    // The message carries an index into its list of descriptors, not a descriptor.
    g_variant_get_child(parameters, 1, "h", &index);
    std::string device = path;
    GUnixFDList* fds = Gio::library().messageFdList(Gio::library().invocationMessage(invocation));
    // The list returns a duplicate, so the socket stays open when the message is freed.
    int socket = fds ? Gio::library().fdListGet(fds, index, nullptr) : -1;
    if (socket < 0) {
        Gio::library().invocationReturnError(invocation, "org.bluez.Error.InvalidArguments", "No socket");
        return;
    }
    std::shared_ptr<RFCOMMStream> stream;
    try {
        stream = std::make_shared<RFCOMMStream>(socket, RFCOMMStream::kernelFramedMtu);
    } catch (const std::system_error&) {
        // The exception must not pass through GLib's C code, so it ends here as an error reply.
        Gio::library().invocationReturnError(invocation, "org.bluez.Error.Rejected", "No stream");
        return;
    }
    // BlueZ waits for this reply before it goes on; the stream is served elsewhere.
    Gio::library().invocationReturn(invocation, nullptr);
    // Kept so that disconnect can find a device's streams and recent can list them; beyond
    // keptStreams the oldest entry is let go.
    streams_.push_back({stream, device});
    while (streams_.size() > keptStreams) streams_.pop_front();
    incoming(stream);
}

// Closes each kept stream of the device. The entries stay in the list until newer ones push them
// out.
void Bluetooth::disconnect(const std::string& device) {
    for (const auto& entry : streams_)
        if (entry.device == device) entry.stream->close();
}
