#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "BluetoothMockBluez.h"
#include "platform/MainQueue.h"
#include "transport/Bluetooth.h"
#include "transport/RFCOMMStream.h"
#include "wire/ZintError.h"

using namespace std::chrono_literals;

namespace {

// Classes of device as phones, laptops and headsets report them.
constexpr std::uint32_t phoneClass = 0x5a020c;
// Bits 8 to 12 hold the major device class: 1 here, for a computer. The phone above has 2, the
// headset 4 and the keyboard 5.
constexpr std::uint32_t laptopClass = 0x2a010c;
constexpr std::uint32_t headsetClass = 0x240404;
constexpr std::uint32_t keyboardClass = 0x002540;

// The condition is never true, so the main loop runs for the full 300 ms. Used where a count must
// stay as it is and there is no event to wait for.
void settle() {
    MainQueue::runUntil([] { return false; }, 300ms);
}

// The mock logs arguments as an array of variants, so each one is unwrapped once more to reach its
// value. That value must be a string or an object path.
std::string text(GVariant* arguments, size_t index) {
    Variant value(g_variant_get_child_value(arguments, index));
    Variant inner(g_variant_get_variant(value.get()));
    return g_variant_get_string(inner.get(), nullptr);
}

// A private bus with BlueZ's stand-in, one powered adapter and the program's
// Bluetooth service on a connection of its own.
class BluetoothService : public ::testing::Test {
protected:
    std::unique_ptr<MockBluez> mock;
    BluetoothBus::Ptr<GDBusConnection> bus;
    std::unique_ptr<Bluetooth> bluetooth;
    std::string adapter;

    void SetUp() override {
        MainQueue::adoptCurrentThread();
        try {
            mock = std::make_unique<MockBluez>();
            mock->startBluez();
        } catch (const std::runtime_error& error) {
            GTEST_SKIP() << "no private BlueZ stand-in: " << error.what();
        }
        bus = mock->connect();
        ASSERT_TRUE(bus);
        bluetooth = std::make_unique<Bluetooth>(bus.get());
        adapter = mock->addAdapter("hci0");
        ASSERT_TRUE(MainQueue::runUntil([&] { return bluetooth->powered(); }, 10s));
    }
    // The service was given a raw pointer to the connection, so it goes before the connection, and
    // the bus itself goes last. This is also run after a skipped SetUp, where resetting empty
    // pointers does nothing.
    void TearDown() override {
        bluetooth.reset();
        bus.reset();
        mock.reset();
    }

    size_t registrations() { return mock->calls("RegisterProfile").size(); }
    // Takes the latest registration, so after a stop and start it names the profile that is in
    // force. Empty when nothing was registered.
    std::string profilePath() {
        auto calls = mock->calls("RegisterProfile");
        if (calls.empty()) return {};
        Variant path(g_variant_get_child_value(calls.back().get(), 0));
        Variant inner(g_variant_get_variant(path.get()));
        return g_variant_get_string(inner.get(), nullptr);
    }
    void publish() {
        bluetooth->start();
        ASSERT_TRUE(MainQueue::runUntil([&] { return registrations() == 1; }, 10s));
        settle();
    }
    std::string me() const { return g_dbus_connection_get_unique_name(bus.get()); }
};

}  // namespace

TEST_F(BluetoothService, RegistersTheZintProfileOnChannel5) {
    publish();
    auto calls = mock->calls("RegisterProfile");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(text(calls[0].get(), 1), "8b1f6c2a-6f1e-4a53-9a2e-5b7d0c4e9a11");
    // RegisterProfile takes the path, the UUID and the options, so the options are argument 2.
    Variant options(g_variant_get_variant(Variant(g_variant_get_child_value(calls[0].get(), 2)).get()));
    const char* name = nullptr;
    const char* role = nullptr;
    guint16 channel = 0;
    ASSERT_TRUE(g_variant_lookup(options.get(), "Name", "&s", &name));
    ASSERT_TRUE(g_variant_lookup(options.get(), "Role", "&s", &role));
    // The lookup also checks the type: a channel sent as anything but a 16-bit unsigned number
    // would not be found.
    ASSERT_TRUE(g_variant_lookup(options.get(), "Channel", "q", &channel));
    EXPECT_STREQ(name, "Zint");
    EXPECT_STREQ(role, "server");
    EXPECT_EQ(channel, 5);
}

TEST_F(BluetoothService, PowerOffPublishesNothingUntilALaterStartFindsItOn) {
    mock->setPowered(adapter, false);
    ASSERT_TRUE(MainQueue::runUntil([&] { return !bluetooth->powered(); }, 10s));
    bluetooth->start();
    settle();
    EXPECT_EQ(registrations(), 0u);

    mock->setPowered(adapter, true);
    ASSERT_TRUE(MainQueue::runUntil([&] { return bluetooth->powered(); }, 10s));
    // Calls start() again and expects one registration in total, so the start() made while the
    // power was off must not add a second one.
    publish();
}

TEST_F(BluetoothService, RepeatedStartRegistersOnceAndStopThenStartRegistersAfresh) {
    bluetooth->start();
    bluetooth->start();  // while the first registration is still on its way
    settle();
    // Now the first registration has been answered, which is the other state in which a repeated
    // start() must do nothing.
    bluetooth->start();
    settle();
    EXPECT_EQ(registrations(), 1u);
    std::string first = profilePath();

    // Unregistering must name the same path that was registered, or BlueZ would keep the old
    // profile.
    bluetooth->stop();
    settle();
    auto unregistered = mock->calls("UnregisterProfile");
    ASSERT_EQ(unregistered.size(), 1u);
    Variant path(g_variant_get_variant(Variant(g_variant_get_child_value(unregistered[0].get(), 0)).get()));
    EXPECT_EQ(g_variant_get_string(path.get(), nullptr), first);

    bluetooth->start();
    settle();
    EXPECT_EQ(registrations(), 2u);
    // The fresh profile answers on the bus again.
    int fds[2];
    // A local socket pair takes the place of an RFCOMM channel. deliver() gives fds[0] away, so
    // only fds[1] is left for the test to close.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    mock->deliver(me(), profilePath(), adapter + "/dev_00_11_22_33_44_55", fds[0]);
    EXPECT_EQ(bluetooth->recent().size(), 1u);
    ::close(fds[1]);
}

// Here BlueZ lets the profile go by itself, without stop(), so the service must not go on taking
// it as registered.
TEST_F(BluetoothService, ReleasedProfileIsRegisteredAgainByTheNextStart) {
    publish();
    mock->release(me(), profilePath());
    bluetooth->start();
    ASSERT_TRUE(MainQueue::runUntil([&] { return registrations() == 2; }, 10s));
}

TEST_F(BluetoothService, IncomingChannelsBecomeStreamsAndOnlyTheLastEightAreKept) {
    publish();
    std::vector<StreamPtr> delivered;
    bluetooth->incoming = [&](StreamPtr stream) { delivered.push_back(stream); };
    std::vector<int> peers;
    // The device paths end in 00 to 08, one for each stream, so that a later disconnection can
    // name a single device.
    for (int i = 0; i < 9; ++i) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        mock->deliver(me(), profilePath(), adapter + "/dev_00_11_22_33_44_0" + std::to_string(i), fds[0]);
        peers.push_back(fds[1]);
    }
    ASSERT_EQ(delivered.size(), 9u);
    // Nine streams into eight places: delivered[0] drops out, delivered[1] becomes the oldest and
    // delivered[8] is the newest.
    auto kept = bluetooth->recent();
    ASSERT_EQ(kept.size(), 8u);
    EXPECT_EQ(kept.front(), delivered[1]);
    EXPECT_EQ(kept.back(), delivered[8]);

    // The stream is the socket BlueZ handed over.
    Bytes hello = {'h', 'i', '!'};
    ASSERT_EQ(::send(peers[8], hello.data(), hello.size(), 0), 3);
    EXPECT_EQ(delivered[8]->read(3), hello);
    EXPECT_EQ(delivered[8]->chunk(), 16384);

    // BlueZ asking to disconnect one device ends that device's streams only.
    mock->requestDisconnection(me(), profilePath(), adapter + "/dev_00_11_22_33_44_08");
    EXPECT_THROW(delivered[8]->read(1), ZintError);
    // The stream of device 07 must still carry data after device 08 was disconnected.
    delivered[7]->write(hello);
    char received[3];
    EXPECT_EQ(::recv(peers[7], received, 3, 0), 3);
    for (int peer : peers) ::close(peer);
}

TEST_F(BluetoothService, ConnectionsFromAnyoneButBluezAreRefused) {
    publish();
    int calls = 0;
    bluetooth->incoming = [&](StreamPtr) { ++calls; };
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // This call comes from the test's control connection, which does not own org.bluez. The
    // refusal arrives as a D-Bus error, which call() turns into std::runtime_error.
    EXPECT_THROW(mock->call(me(), profilePath(), "org.bluez.Profile1", "NewConnection",
                            g_variant_new("(oh@a{sv})", "/org/bluez/hci0/dev_66_66_66_66_66_66", 0,
                                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                            fds[0]),
                 std::runtime_error);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(bluetooth->recent().empty());
    ::close(fds[1]);
}

TEST_F(BluetoothService, ListsPairedPhonesAndComputersOnly) {
    mock->addDevice(adapter, "11:22:33:44:55:01", "Pixel 7", phoneClass);
    mock->addDevice(adapter, "11:22:33:44:55:02", "Рабочий ноутбук", laptopClass);
    mock->addDevice(adapter, "11:22:33:44:55:03", "Наушники", headsetClass);
    mock->addDevice(adapter, "11:22:33:44:55:04", "Клавиатура", keyboardClass);
    mock->addDevice(adapter, "11:22:33:44:55:05", "", phoneClass);
    mock->addDevice(adapter, "11:22:33:44:55:06", "Чужой телефон", phoneClass, false);
    std::vector<PairedDevice> expected = {
        {"11:22:33:44:55:01", "Pixel 7", "android"},
        {"11:22:33:44:55:02", "Рабочий ноутбук", "mac"},
        {"11:22:33:44:55:05", "11:22:33:44:55:05", "android"},
    };
    // Devices and their properties arrive in separate messages, so the whole list is awaited
    // rather than read once.
    ASSERT_TRUE(MainQueue::runUntil([&] { return bluetooth->paired() == expected; }, 10s))
        << "listed " << bluetooth->paired().size();

    // A name the user gave the device wins over the one it reports.
    GVariantBuilder alias;
    g_variant_builder_init(&alias, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&alias, "{sv}", "Alias", g_variant_new_string("Мой телефон"));
    mock->update(adapter + "/dev_11_22_33_44_55_01", "org.bluez.Device1", g_variant_builder_end(&alias));
    ASSERT_TRUE(MainQueue::runUntil([&] { return bluetooth->paired()[0].name == "Мой телефон"; }, 10s));

    // The devices still exist in BlueZ; with the adapter off the list must be empty all the same.
    mock->setPowered(adapter, false);
    ASSERT_TRUE(MainQueue::runUntil([&] { return bluetooth->paired().empty(); }, 10s));
}

TEST_F(BluetoothService, ConnectLooksTheDeviceUpAmongBluezDevices) {
    mock->addDevice(adapter, "11:22:33:44:55:01", "Pixel 7", phoneClass);
    RFCOMMDialer dialer = RFCOMMDialer::system(bus.get());
    // Gives the message of the ZintError, or an empty string if the connection succeeds. Other
    // exceptions pass through and fail the test.
    auto failure = [&](const std::string& address) {
        try {
            RFCOMMStream::connect(address, dialer);
        } catch (const ZintError& error) {
            return std::string(error.what());
        }
        return std::string();
    };
    EXPECT_EQ(failure("AA:BB:CC:DD:EE:FF"), "Устройство Bluetooth не найдено");
    // Whether this socket can be made tells if the kernel supports Bluetooth. The check above has
    // already run by then, so a skip leaves out only the one that follows.
    int probe = ::socket(AF_BLUETOOTH, SOCK_STREAM, 0);
    if (probe >= 0) {
        ::close(probe);
        GTEST_SKIP() << "this kernel has Bluetooth: a real SDP query would go out";
    }
    // Known to BlueZ, but no Bluetooth in this kernel: the SDP query is refused.
    EXPECT_EQ(failure("11:22:33:44:55:01"), "Устройство не отвечает по Bluetooth");
}

TEST(BluetoothWithoutBluez, EverythingIsSilentlyOff) {
    MainQueue::adoptCurrentThread();
    // With no connection at all, each call must still be harmless and report nothing.
    Bluetooth nothing(nullptr);
    nothing.start();
    EXPECT_FALSE(nothing.powered());
    EXPECT_TRUE(nothing.paired().empty());
    nothing.stop();

    std::unique_ptr<MockBluez> mock;
    try {
        // The constructor starts only the bus, so the service below finds a working connection on
        // which nobody owns org.bluez.
        mock = std::make_unique<MockBluez>();
    } catch (const std::runtime_error& error) {
        GTEST_SKIP() << "no private bus: " << error.what();
    }
    auto bus = mock->connect();
    Bluetooth bluetooth(bus.get());
    bluetooth.start();
    settle();
    EXPECT_FALSE(bluetooth.powered());
    EXPECT_TRUE(bluetooth.paired().empty());

    // BlueZ arriving later is picked up without a restart.
    mock->startBluez();
    std::string adapter = mock->addAdapter("hci0");
    ASSERT_TRUE(MainQueue::runUntil([&] { return bluetooth.powered(); }, 10s));
    // The earlier start() met no BlueZ, so the profile is asked for again now that there is a
    // powered adapter.
    bluetooth.start();
    ASSERT_TRUE(MainQueue::runUntil([&] { return mock->calls("RegisterProfile").size() == 1; }, 10s));

    // BlueZ leaving forgets the profile; its return gets it registered anew.
    mock->stopBluez();
    ASSERT_TRUE(MainQueue::runUntil([&] { return !bluetooth.powered(); }, 10s));
    mock->startBluez();
    mock->addAdapter("hci0");
    ASSERT_TRUE(MainQueue::runUntil([&] { return bluetooth.powered(); }, 10s));
    bluetooth.start();
    ASSERT_TRUE(MainQueue::runUntil([&] { return mock->calls("RegisterProfile").size() == 1; }, 10s));
}
