#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BluetoothMockBluez.h"
#include "platform/KeepAwake.h"
#include "platform/MainQueue.h"

using namespace std::chrono_literals;

namespace {

const char* const managerXml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface></node>";

// logind's Inhibit on a private bus that stands in for the system bus: each
// call hands out the writing end of a pipe, whose reading end tells the test
// when the lock is let go (it reads end of file).
class Logind {
public:
    Logind() {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
        connection_ = BluetoothBus::open(bus_.address());
        if (!connection_) throw std::runtime_error("the private bus does not answer");
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(managerXml, nullptr);
        static const GDBusInterfaceVTable table{call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection_.get(), "/org/freedesktop/login1", node->interfaces[0], &table,
                                          this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* owned = g_dbus_connection_call_sync(connection_.get(), "org.freedesktop.DBus",
                                                      "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!owned) throw std::runtime_error("logind's name is not ours");
        g_variant_unref(owned);
    }
    ~Logind() {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        for (int fd : held) ::close(fd);
    }

    std::vector<std::string> reasons;
    std::vector<int> held;  // the reading ends, one per lock handed out

    // Whether the holder of lock `index` closed its end.
    bool released(size_t index) const {
        pollfd ready{held.at(index), POLLIN, 0};
        char byte;
        return ::poll(&ready, 1, 0) == 1 && ::read(held.at(index), &byte, 1) == 0;
    }

private:
    static void call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer self) {
        auto* logind = static_cast<Logind*>(self);
        const char *what, *who, *why, *mode;
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        logind->reasons.push_back(why);
        int ends[2];
        if (::pipe(ends) != 0) return g_dbus_method_invocation_return_dbus_error(invocation, "test.Pipe", "no pipe");
        logind->held.push_back(ends[0]);
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the writing end
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
        g_object_unref(fds);
    }

    MockBluez bus_;
    BluetoothBus::Ptr<GDBusConnection> connection_;
};

void runFor(std::chrono::milliseconds time) {
    MainQueue::runUntil([] { return false; }, time);
}

TEST(KeepAwake, AsksOnlyOnceItsWaitHasPassedAndLetsGoWhenDestroyed) {
    Logind logind;
    {
        KeepAwake awake("Передача файлов", 400ms);
        runFor(200ms);
        EXPECT_TRUE(logind.reasons.empty()) << "asked before its wait was over";
        EXPECT_FALSE(awake.held());
        ASSERT_TRUE(MainQueue::runUntil([&] { return awake.held(); }, 5s));
        EXPECT_EQ(logind.reasons, std::vector<std::string>{"Передача файлов"});
        EXPECT_FALSE(logind.released(0));
    }
    // The bus may still hold its copy of the lock's end for a moment after
    // handing it over; the holder's own end goes with it.
    EXPECT_TRUE(MainQueue::runUntil([&] { return logind.released(0); }, 2s));
}

TEST(KeepAwake, OneGoneBeforeItsWaitNeverAsks) {
    Logind logind;
    { KeepAwake brief("Передача файлов", 300ms); }
    runFor(800ms);
    EXPECT_TRUE(logind.reasons.empty());
    KeepAwake now("Сейчас");
    ASSERT_TRUE(MainQueue::runUntil([&] { return now.held(); }, 5s));
    EXPECT_EQ(logind.reasons, std::vector<std::string>{"Сейчас"});
}

}  // namespace
