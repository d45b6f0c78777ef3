/*
 * Runs Discovery on a small network of three test hosts, each in its own network namespace, and
 * checks what it hears and what it sends. The fixture puts the test thread on the first host and
 * collects heard announcements under a mutex. Listener and sendFrom act for the other hosts with
 * plain UDP sockets, and one test starts a whole second program there. Timers advance only while a
 * test runs the main queue, so waiting is done through MainQueue::runUntil. The last test feeds
 * AnnouncementGate made-up times and needs no network.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "TestNet.h"
#include "platform/ChildProcess.h"
#include "platform/MainQueue.h"
#include "transport/AnnouncementGate.h"
#include "transport/Discovery.h"

namespace {

using namespace std::chrono_literals;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A plain UDP socket on the discovery port of one test host.
class Listener {
public:
    // A socket stays in the namespace it was created in, so only creating and binding it must
    // happen inside runIn; the test thread can read it later from the first host.
    explicit Listener(const std::string& ns) {
        runIn(ns, [this] {
            fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in any = *ipv4("0.0.0.0", discoveryPort);
            if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
                throw std::runtime_error("listener bind failed");
        });
    }
    ~Listener() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Every datagram that arrives until `quiet` passes without one.
    std::vector<std::string> received(std::chrono::milliseconds quiet = 400ms) {
        // The quiet time starts over after each datagram. Those that arrived since the bind wait
        // in the socket's buffer, so this also returns what was sent before the call.
        std::vector<std::string> out;
        pollfd waiting{fd_, POLLIN, 0};
        while (::poll(&waiting, 1, static_cast<int>(quiet.count())) == 1) {
            char buffer[2048];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is a valid length here, since a UDP datagram may be empty.
            if (n >= 0) out.emplace_back(buffer, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
};

// Sends all datagrams in order from one socket on an unnamed port. `to` must be a literal IPv4
// address, because the parse result is used unchecked.
void sendFrom(const std::string& ns, const std::string& to, const std::vector<std::string>& datagrams) {
    runIn(ns, [&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in target = *ipv4(to, discoveryPort);
        for (const std::string& datagram : datagrams)
            ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
        ::close(fd);
    });
}

std::string ipTool() { return ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

struct Heard {
    Json payload;
    std::string address;
};

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves the pointers null; TearDown still runs and its resets then do
        // nothing.
        if (auto reason = TestNet::unavailable()) GTEST_SKIP() << *reason;
        net = std::make_unique<TestNet>(3);
        ASSERT_EQ(net->hosts().size(), 3u);
        // This thread, and with it the main queue's timers and every thread
        // the Discovery starts, lives on the first host.
        inside = std::make_unique<InNamespace>(host(0).ns);
        MainQueue::adoptCurrentThread();
        discovery = std::make_shared<Discovery>();
        discovery->heard = [this](const Json& payload, const std::string& address) {
            // The callback may come on a thread of the Discovery while the test reads the list.
            std::lock_guard guard(mutex);
            heard.push_back({payload, address});
        };
    }
    void TearDown() override {
        // The order matters: the Discovery goes first, while its namespace and the list its
        // callback fills still exist. Then the thread leaves the namespace, and only then is the
        // network taken down.
        discovery.reset();
        inside.reset();
        net.reset();
    }

    const TestHost& host(size_t i) const { return net->hosts()[i]; }
    // Returns a copy, so callers can walk it without the lock while more announcements arrive.
    std::vector<Heard> heardSoFar() {
        std::lock_guard guard(mutex);
        return heard;
    }
    bool heardWith(const std::string& key, const std::string& value) {
        for (const Heard& entry : heardSoFar())
            if (stringAt(entry.payload, key) == value) return true;
        return false;
    }

    std::unique_ptr<TestNet> net;
    std::unique_ptr<InNamespace> inside;
    std::shared_ptr<Discovery> discovery;
    std::mutex mutex;
    std::vector<Heard> heard;
};

}  // namespace

TEST_F(DiscoveryTest, TwoHostsHearEachOther) {
    // ChildProcess::output blocks until the peer exits, so it runs on a thread of its own while
    // this one serves the main queue. The peer announces for 2.5 s and is given 10 s at most. If
    // an assertion returns early, the future's destructor still waits for that thread.
    auto peer = std::async(std::launch::async, [this] {
        return ChildProcess::output(
            ipTool(), {"netns", "exec", host(1).ns, QUORVEL_DISCOVERY_PEER, R"({"zint":1,"name":"B"})", "2500"}, 10s);
    });
    discovery->announcement = [] { return std::optional<Bytes>(bytes(R"({"zint":1,"name":"A"})")); };
    discovery->start();
    ASSERT_TRUE(MainQueue::runUntil([&] { return heardWith("name", "B"); }, 5s));
    // Keep announcing until the other host has had a full tick to hear us.
    ASSERT_TRUE(MainQueue::runUntil([&] { return peer.wait_for(0s) == std::future_status::ready; }, 8s));

    for (const Heard& entry : heardSoFar()) {
        if (stringAt(entry.payload, "name") == "B") {
            EXPECT_EQ(entry.address, host(1).address);
        }
    }
    std::optional<std::string> output = peer.get();
    ASSERT_TRUE(output);
    // The peer prints the sender's address and the parsed JSON written out again, which puts
    // "name" before "zint" although it was sent the other way round.
    EXPECT_NE(output->find(host(0).address + R"( {"name":"A","zint":1})"), std::string::npos) << *output;
}

// An empty announcement means that nothing is sent, though the callback is still asked on each
// tick. Of the seven datagrams only the last carries zint as the number 1; the string "1", 2,
// true, a missing key, an array and plain text are all refused.
TEST_F(DiscoveryTest, SilentDiscoveryStillHearsOnlyValidAnnouncements) {
    Listener second(host(1).ns), third(host(2).ns);
    int asked = 0;
    discovery->announcement = [&asked] {
        ++asked;
        return std::optional<Bytes>();
    };
    discovery->start();
    sendFrom(host(1).ns, host(0).address,
             {R"({"zint":"1","tag":"string"})", R"({"zint":2,"tag":"two"})", R"({"tag":"missing"})",
              R"({"zint":true,"tag":"boolean"})", "not json", "[1]", R"({"zint":1,"tag":"last"})"});
    // The valid datagram is sent last and so marks the end of the batch. It must get through
    // although six refused ones from the same address came just before it.
    ASSERT_TRUE(MainQueue::runUntil([&] { return heardWith("tag", "last"); }, 3s));
    // Let the timer tick at least once more.
    MainQueue::runUntil([] { return false; }, 1700ms);

    std::vector<Heard> all = heardSoFar();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].address, host(1).address);
    EXPECT_GE(asked, 2);
    // Both sockets were bound before the start, so anything announced since then would be waiting
    // in them.
    EXPECT_TRUE(second.received().empty());
    EXPECT_TRUE(third.received().empty());
}

// Thousands of valid announcements from one host in a moment: the Engine
// hears one per address per interval, not one per datagram.
TEST_F(DiscoveryTest, AFloodFromOneHostIsHeardOncePerInterval) {
    discovery->start();
    std::vector<std::string> flood(5000, R"({"zint":1,"id":"0123456789abcdef","port":53531})");
    sendFrom(host(1).ns, host(0).address, flood);
    ASSERT_TRUE(MainQueue::runUntil([&] { return !heardSoFar().empty(); }, 3s));
    // Serves the main queue for the full 300 ms, so that late announcements can still come in
    // before the count.
    MainQueue::runUntil([] { return false; }, 300ms);
    // Two are allowed, because the flood may last past the end of one interval.
    EXPECT_LE(heardSoFar().size(), 2u);
}

TEST_F(DiscoveryTest, AnnounceToAListSendsOnlyThere) {
    Listener second(host(1).ns), third(host(2).ns);
    const std::string payload = R"({"zint":1,"name":"A"})";
    discovery->announcement = [&payload] { return std::optional<Bytes>(bytes(payload)); };

    // Works without start(). The two entries that are no IPv4 address are passed over and do not
    // keep the valid one from its single datagram.
    discovery->announce(std::vector<std::string>{host(1).address, "not-an-address", "host.example"});
    EXPECT_EQ(second.received(), std::vector<std::string>{payload});
    EXPECT_TRUE(third.received().empty());

    // Without a list it reaches everyone on the subnet.
    discovery->announce();
    EXPECT_FALSE(second.received().empty());
    EXPECT_FALSE(third.received().empty());
}

// The gate is given the time on each call, so no sleeping is needed. Three passes are used up
// first: address 1, address 2, and address 1 again once perAddress has gone by.
TEST(AnnouncementGate, OncePerAddressPerIntervalAndABoundInAll) {
    AnnouncementGate gate;
    auto start = AnnouncementGate::Clock::now();
    EXPECT_TRUE(gate.pass(1, start));
    EXPECT_FALSE(gate.pass(1, start + 100ms));
    EXPECT_TRUE(gate.pass(2, start + 100ms));
    EXPECT_TRUE(gate.pass(1, start + AnnouncementGate::perAddress));
    std::size_t passed = 0;
    // These 9990 addresses are all new, so the limit per address stops none of them. What stops
    // them is the bound for the whole second, of which three passes are already spent.
    for (std::uint32_t address = 10; address < 10000; ++address) passed += gate.pass(address, start + 600ms);
    EXPECT_EQ(passed, AnnouncementGate::perSecond - 3);
    EXPECT_TRUE(gate.pass(99999, start + 1600ms)) << "a new second";
}
