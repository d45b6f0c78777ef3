/*
 * Supplies the real steps behind the dialer: a D-Bus query for the objects BlueZ manages, an SDP
 * search for the Zint service and a non-blocking RFCOMM connect. RFCOMMStream::connect runs them
 * in that order and passes the channel found by the search to the open step. Only the first step
 * needs the bus connection, which its closure keeps alive. Failures come back as values (false,
 * noAnswer, -1) that the caller turns into errors.
 */
#include "transport/RFCOMMDialer.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "transport/Bluetooth.h"
#include "transport/BluetoothBus.h"

namespace {

constexpr int busTimeoutMs = 5000;

// Finds a device with `address` among the objects BlueZ manages. Runs on the
// caller's thread: a blocking call on its own, never on the main loop.
bool bluezKnows(GDBusConnection* bus, const std::string& address) {
    if (!bus) return false;
    GError* error = nullptr;
    // Without auto-start the query never launches BlueZ: if it is not running the call fails and,
    // like a time-out, that reads as an unknown device.
    GVariant* reply = Gio::library().callSync(bus, BluetoothBus::bluezName, "/", "org.freedesktop.DBus.ObjectManager",
                                              "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, busTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    if (!reply) return false;
    bool found = false;
    GVariantIter* objects = nullptr;
    g_variant_get(reply, "(a{oa{sa{sv}}})", &objects);
    const char* path = nullptr;
    GVariant* interfaces = nullptr;
    // `&o` borrows the path from the reply, so only `interfaces` holds a reference. The next round
    // drops it, so `continue` leaks nothing for objects without Device1, such as adapters.
    while (!found && g_variant_iter_loop(objects, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        GVariant* device = g_variant_lookup_value(interfaces, "org.bluez.Device1", G_VARIANT_TYPE("a{sv}"));
        if (!device) continue;
        const char* text = nullptr;
        // `text` points into `device`, so the comparison has to come before the unref. Letter case
        // is ignored: "aa:bb:..." matches "AA:BB:...".
        found = g_variant_lookup(device, "Address", "&s", &text) && g_ascii_strcasecmp(text, address.c_str()) == 0;
        g_variant_unref(device);
    }
    if (found) g_variant_unref(interfaces);  // g_variant_iter_loop frees it only when it runs to the end
    g_variant_iter_free(objects);
    g_variant_unref(reply);
    return found;
}

// Frees the nodes only: the lists built in sdpSearch point at its local variables.
struct SdpListFree {
    void operator()(sdp_list_t* list) const { sdp_list_free(list, nullptr); }
};
using SdpList = std::unique_ptr<sdp_list_t, SdpListFree>;

// Gives -1 when the record has no protocol list and 0 when the list lacks RFCOMM; sdpSearch
// rejects both.
int rfcommChannel(const sdp_record_t* record) {
    sdp_list_t* protocols = nullptr;
    if (sdp_get_access_protos(record, &protocols) != 0) return -1;
    int channel = sdp_get_proto_port(protocols, RFCOMM_UUID);
    // Each item is a list of its own whose elements still belong to the record, so just the nodes
    // are freed here.
    for (sdp_list_t* item = protocols; item; item = item->next)
        sdp_list_free(static_cast<sdp_list_t*>(item->data), nullptr);
    sdp_list_free(protocols, nullptr);
    return channel;
}

// Asks the device's SDP server for records of the Zint service class.
ServiceSearch sdpSearch(const std::string& address) {
    bdaddr_t local{};
    bdaddr_t remote{};
    if (str2ba(address.c_str(), &remote) < 0) return {};
    std::unique_ptr<sdp_session_t, decltype(&sdp_close)> session(sdp_connect(&local, &remote, SDP_RETRY_IF_BUSY),
                                                                 &sdp_close);
    if (!session) return {};
    uuid_t service;
    sdp_uuid128_create(&service, zintUUID.data());
    // An SDP attribute range packs the first id into the high 16 bits and the last into the low
    // 16, here 0x0000 to 0xffff.
    uint32_t allAttributes = 0x0000ffff;
    SdpList classes(sdp_list_append(nullptr, &service));
    SdpList attributes(sdp_list_append(nullptr, &allAttributes));
    sdp_list_t* records = nullptr;
    if (sdp_service_search_attr_req(session.get(), classes.get(), SDP_ATTR_REQ_RANGE, attributes.get(), &records) != 0)
        return {};
    // The device has answered by now, so an empty or unusable result means noService, while the
    // earlier returns leave the default noAnswer.
    ServiceSearch result{ServiceSearch::Outcome::noService, 0};
    for (sdp_list_t* item = records; item; item = item->next) {
        auto* record = static_cast<sdp_record_t*>(item->data);
        int channel = rfcommChannel(record);
        // The first channel within RFCOMM's 1 to 30 wins: records giving -1, 12 and 5 yield 12.
        // The loop still runs on, because every record must be freed.
        if (result.outcome != ServiceSearch::Outcome::found && channel > 0 && channel <= 30)
            result = {ServiceSearch::Outcome::found, static_cast<std::uint8_t>(channel)};
        sdp_record_free(record);
    }
    sdp_list_free(records, nullptr);
    return result;
}

// A connected RFCOMM socket to `channel` on the device, or -1.
int rfcommSocket(const std::string& address, std::uint8_t channel, std::chrono::milliseconds limit) {
    sockaddr_rc target{};
    target.rc_family = AF_BLUETOOTH;
    target.rc_channel = channel;
    if (str2ba(address.c_str(), &target.rc_bdaddr) < 0) return -1;
    int fd = ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, BTPROTO_RFCOMM);
    if (fd < 0) return -1;
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // POLLOUT also fires when a connect fails, so SO_ERROR has to tell success from refusal.
        connected = ::poll(&wait, 1, static_cast<int>(limit.count())) == 1 &&
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (connected) return fd;
    ::close(fd);
    return -1;
}

}  // namespace

RFCOMMDialer RFCOMMDialer::system(GDBusConnection* bus) {
    // The deleter checks for null because shared_ptr calls it even for a null pointer. Copies of
    // the dialer share this reference, and the last one to go drops it.
    std::shared_ptr<GDBusConnection> held(bus ? BluetoothBus::share(bus).release() : BluetoothBus::system().release(),
                                          [](GDBusConnection* connection) {
                                              if (connection) Gio::library().objectUnref(connection);
                                          });
    RFCOMMDialer dialer;
    dialer.knows = [held](const std::string& address) { return bluezKnows(held.get(), address); };
    dialer.search = sdpSearch;
    dialer.open = rfcommSocket;
    return dialer;
}
