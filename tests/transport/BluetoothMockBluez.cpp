#include "BluetoothMockBluez.h"

#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "platform/MainQueue.h"

namespace {

using namespace std::chrono_literals;

// The interface through which dbusmock lets a mocked object be changed from outside: adding
// methods, updating properties and reading the call log.
const char* mockInterface = "org.freedesktop.DBus.Mock";

// Profile1 calls that the BlueZ stand-in makes on the test's behalf, so that
// they come from the owner of org.bluez as real ones do.
const char* profileCalls[][3] = {
    {"DeliverConnection", "sooh",
     "self.connection.get_object(args[0], args[1], introspect=False).NewConnection("
     "args[2], args[3], dbus.Dictionary({}, signature='sv'), dbus_interface='org.bluez.Profile1')"},
    {"RequestDisconnection", "soo",
     "self.connection.get_object(args[0], args[1], introspect=False).RequestDisconnection("
     "args[2], dbus_interface='org.bluez.Profile1')"},
    {"ReleaseProfile", "so",
     "self.connection.get_object(args[0], args[1], introspect=False).Release(dbus_interface='org.bluez.Profile1')"},
};

// Zero means no process, so a second stop does nothing. The guard also matters for kill() itself,
// which for pid 0 would signal the test's whole process group. waitpid() can be used because the
// children are spawned with G_SPAWN_DO_NOT_REAP_CHILD.
void stopProcess(GPid& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    g_spawn_close_pid(pid);
    pid = 0;
}

// Reads byte by byte so that nothing after the newline is consumed. The limit applies to each byte
// and not to the line as a whole. On a timeout, end of file or error, what has been read so far is
// returned, possibly nothing.
std::string readLine(int fd, std::chrono::milliseconds limit) {
    std::string line;
    char c;
    pollfd wait{fd, POLLIN, 0};
    while (poll(&wait, 1, int(limit.count())) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

}  // namespace

MockBluez::MockBluez() {
    // An array and not a pointer to a literal, because mkdtemp() writes the chosen name over the
    // X's.
    char folder[] = "/tmp/quorvel-bluez-XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("no temporary folder");
    folder_ = folder;
    // With unix:dir= the daemon picks the socket's name inside the folder itself, so the real
    // address is known only from the line it prints.
    std::string listen = "--address=unix:dir=" + folder_;
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address", listen.c_str(), nullptr};
    int out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(
            nullptr, const_cast<char**>(argv), nullptr,
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
            &daemon_, nullptr, &out, nullptr, &error)) {
        // Copied first, as g_clear_error() frees the message.
        std::string reason = error->message;
        g_clear_error(&error);
        throw std::runtime_error("dbus-daemon does not start: " + reason);
    }
    address_ = readLine(out, 10s);
    ::close(out);
    control_ = BluetoothBus::open(address_);
    if (!control_) {
        // The destructor does not run for an object whose constructor throws, so the daemon has to
        // be stopped here.
        stopProcess(daemon_);
        throw std::runtime_error("the private bus does not answer");
    }
}

// The control connection is dropped while its bus still runs, and the folder goes last, when the
// daemon that has its socket there is gone. The error_code form of remove_all keeps a failed
// removal from throwing out of a destructor.
MockBluez::~MockBluez() {
    control_.reset();
    stopBluez();
    stopProcess(daemon_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

BluetoothBus::Ptr<GDBusConnection> MockBluez::connect() const { return BluetoothBus::open(address_); }

// May be called again after stopBluez(); bluez_ has room for one process, so the previous one must
// have been stopped.
void MockBluez::startBluez() {
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "bluez5", nullptr};
    // The option --system makes dbusmock use the system bus, and this variable points that at the
    // private one. Only the child's copy of the environment is changed; g_environ_setenv() takes
    // over the list it is given and returns the one to free.
    char** environment = g_environ_setenv(g_get_environ(), "DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);
    GError* error = nullptr;
    bool started = g_spawn_async(nullptr, const_cast<char**>(argv), environment,
                                 GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                                 &bluez_, &error);
    g_strfreev(environment);
    if (!started) {
        std::string reason = error->message;
        g_clear_error(&error);
        throw std::runtime_error("python3-dbusmock does not start: " + reason);
    }
    // A successful spawn only means that Python was launched, so the bus is asked until the name
    // has an owner. A failed query counts as not yet.
    bool owned = MainQueue::runUntil(
        [&] {
            Variant reply(g_dbus_connection_call_sync(control_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", BluetoothBus::bluezName), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
            gboolean has = FALSE;
            if (reply) g_variant_get(reply.get(), "(b)", &has);
            return has == TRUE;
        },
        15s);
    if (!owned) throw std::runtime_error("the BlueZ mock did not appear on the bus");
    for (const auto& profileCall : profileCalls)
        call(BluetoothBus::bluezName, root, mockInterface, "AddMethod",
             g_variant_new("(sssss)", "org.bluez.Mock", profileCall[0], profileCall[1], "", profileCall[2]));
}

void MockBluez::stopBluez() { stopProcess(bluez_); }

Variant MockBluez::call(const std::string& destination, const std::string& path, const std::string& interface,
                        const std::string& method, GVariant* parameters, int fd) {
    struct Outcome {
        bool done = false;
        GVariant* reply = nullptr;
        std::string error;
    } outcome;
    BluetoothBus::Ptr<GUnixFDList> fds;
    if (fd >= 0) fds.reset(g_unix_fd_list_new_from_array(&fd, 1));  // the list closes `fd`
    g_dbus_connection_call_with_unix_fd_list(
        control_.get(), destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, fds.get(), nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
            auto* outcome = static_cast<Outcome*>(data);
            GError* error = nullptr;
            outcome->reply =
                g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(bus), nullptr, result, &error);
            if (error) outcome->error = error->message;
            g_clear_error(&error);
            outcome->done = true;
        },
        &outcome);
    // Longer than the 10000 ms given to the call itself, so a call without an answer ends with its
    // own timeout error first. That matters because the callback writes to `outcome` on this stack
    // frame.
    MainQueue::runUntil([&] { return outcome.done; }, 15s);
    if (!outcome.done) throw std::runtime_error(method + " got no answer");
    if (!outcome.reply) throw std::runtime_error(method + ": " + outcome.error);
    return Variant(outcome.reply);
}

// The format &s borrows the text from the reply; returning it as a std::string copies it before
// the reply is released.
std::string MockBluez::addAdapter(const std::string& name) {
    Variant reply = call(BluetoothBus::bluezName, "/", "org.bluez.Mock", "AddAdapter",
                         g_variant_new("(ss)", name.c_str(), "Test host"));
    const char* path = nullptr;
    g_variant_get(reply.get(), "(&s)", &path);
    return path;
}

void MockBluez::update(const std::string& path, const std::string& interface, GVariant* properties) {
    call(BluetoothBus::bluezName, path, mockInterface, "UpdateProperties",
         g_variant_new("(s@a{sv})", interface.c_str(), properties));
}

void MockBluez::setPowered(const std::string& adapter, bool on) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "Powered", g_variant_new_boolean(on));
    update(adapter, "org.bluez.Adapter1", g_variant_builder_end(&properties));
}

std::string MockBluez::addDevice(const std::string& adapter, const std::string& address, const std::string& name,
                                 std::uint32_t deviceClass, bool paired) {
    // AddDevice wants the bare adapter name: "/org/bluez/hci0" becomes "hci0". Without a slash,
    // rfind() gives npos, adding 1 wraps to 0 and the whole string is kept.
    std::string adapterName = adapter.substr(adapter.rfind('/') + 1);
    Variant reply = call(BluetoothBus::bluezName, "/", "org.bluez.Mock", "AddDevice",
                         g_variant_new("(sss)", adapterName.c_str(), address.c_str(), name.c_str()));
    const char* path = nullptr;
    g_variant_get(reply.get(), "(&s)", &path);
    std::string device = path;
    // BlueZ names a device that never told its name by its address with dashes.
    std::string alias = name;
    if (alias.empty()) {
        alias = address;
        for (char& c : alias)
            if (c == ':') c = '-';
    }
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // These are set in a second call after AddDevice, so the program may see the device for a
    // moment without them.
    g_variant_builder_add(&properties, "{sv}", "Paired", g_variant_new_boolean(paired));
    g_variant_builder_add(&properties, "{sv}", "Class", g_variant_new_uint32(deviceClass));
    g_variant_builder_add(&properties, "{sv}", "Alias", g_variant_new_string(alias.c_str()));
    update(device, "org.bluez.Device1", g_variant_builder_end(&properties));
    return device;
}

std::vector<Variant> MockBluez::calls(const std::string& method) {
    Variant reply = call(BluetoothBus::bluezName, root, mockInterface, "GetCalls", nullptr);
    std::vector<Variant> found;
    GVariantIter* entries = nullptr;
    g_variant_get(reply.get(), "(a(tsav))", &entries);
    guint64 time = 0;
    const char* name = nullptr;
    GVariant* arguments = nullptr;
    // The loop releases `arguments` at each step, so an entry that is kept needs a reference of
    // its own. It must run to its end, since leaving early would leak the current entry.
    while (g_variant_iter_loop(entries, "(t&s@av)", &time, &name, &arguments))
        if (method == name) found.emplace_back(g_variant_ref(arguments));
    g_variant_iter_free(entries);
    return found;
}

// Returns after the program has answered NewConnection. The 0 is not a descriptor but the position
// of `fd` in the list sent along with the message.
void MockBluez::deliver(const std::string& owner, const std::string& profile, const std::string& device, int fd) {
    call(BluetoothBus::bluezName, root, "org.bluez.Mock", "DeliverConnection",
         g_variant_new("(sooh)", owner.c_str(), profile.c_str(), device.c_str(), 0), fd);
}

void MockBluez::requestDisconnection(const std::string& owner, const std::string& profile, const std::string& device) {
    call(BluetoothBus::bluezName, root, "org.bluez.Mock", "RequestDisconnection",
         g_variant_new("(soo)", owner.c_str(), profile.c_str(), device.c_str()));
}

void MockBluez::release(const std::string& owner, const std::string& profile) {
    call(BluetoothBus::bluezName, root, "org.bluez.Mock", "ReleaseProfile",
         g_variant_new("(so)", owner.c_str(), profile.c_str()));
}
