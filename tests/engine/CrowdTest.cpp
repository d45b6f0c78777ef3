// What hosts on the network can make a receiver hold: descriptors over many
// batches, trickling connections, places taken from the crowd first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Pair.h"
#include "engine/Admission.h"

namespace {

using namespace std::chrono_literals;

std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// A receiver that runs for a long time holds no socket of a batch that ended.
TEST_F(Pair, DescriptorsStayFlatOverManyReceivedBatches) {
    receiver->set("acceptAll", true);
    auto batch = [&] {
        // Announced again each time: under a sanitizer the run outlasts a peer's listing.
        sender->heard(announcement(receiver->identity().id(), receiver->port(), "Receiver"), "127.0.0.1");
        std::string id = send("t");
        ended(sender, id);
        runUntil([&] { return receiver->snapshot()["transfers"].empty(); });
    };
    for (int i = 0; i < 5; ++i) batch();
    std::size_t before = openDescriptors();
    // A low limit, as on a small system: a descriptor kept per batch would
    // run out long before the end and stop every later transfer.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = before + 64;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int i = 0; i < 300 && !HasFailure(); ++i) batch();
    EXPECT_LE(openDescriptors(), before + 4);
    batch();
    EXPECT_EQ(sender->snapshot()["history"][0]["status"], "done");
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Sockets of this process whose other end is at `source`: the receiver's
// side of connections it accepted from there. Other descriptors of the
// process come and go meanwhile (probes, announcements), so a count of all of
// them says nothing.
std::size_t acceptedFrom(const std::string& source) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = std::stoi(entry.path().filename().string());
        char text[INET_ADDRSTRLEN] = {};
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) && source == text)
            ++count;
    }
    return count;
}

// A TCP connection to 127.0.0.1:`port` made from the loopback address `source`.
int connectFrom(const std::string& source, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind";
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
    return fd;
}

// Whether the other end has closed `fd` (a read returns end of stream or an error).
bool closedByPeer(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// One host opens a hundred connections and trickles bytes into them: it gets
// a few, for a bounded time, and another device's transfer goes through.
TEST_F(Pair, TricklingConnectionsFromOneHostAreBoundedAndCutOff) {
    receiver->set("acceptAll", true);
    std::vector<int> hostile;
    for (int i = 0; i < 100; ++i) {
        hostile.push_back(connectFrom("127.0.0.2", receiver->port()));
        ::send(hostile.back(), "Z", 1, MSG_NOSIGNAL);
    }
    auto open = [&] { return std::count_if(hostile.begin(), hostile.end(), [](int fd) { return !closedByPeer(fd); }); };
    runUntil([&] { return open() <= static_cast<long>(Admission::maxPerAddress); }, 2000);
    EXPECT_LE(open(), static_cast<long>(Admission::maxPerAddress));

    EXPECT_EQ(ended(sender, send("привет"))["status"], "done");

    // A byte every 200 ms extends nothing: the whole handshake has its limit.
    bool allClosed = runUntil(
        [&] {
            for (int fd : hostile) ::send(fd, "I", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            runUntil([] { return false; }, 200);
            return open() == 0;
        },
        5000);
    EXPECT_TRUE(allClosed);
    for (int fd : hostile) ::close(fd);
}

// A program that quits closes connections still in their handshake, as it
// stops its transfers: their threads must not keep it waiting on a peer.
TEST_F(Pair, ConnectionsStillInTheirHandshakeCloseWhenTheEngineEnds) {
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(connectFrom("127.0.0.3", receiver->port()));
        ::send(waiting.back(), "Z", 1, MSG_NOSIGNAL);
    }
    EXPECT_TRUE(runUntil([&] { return acceptedFrom("127.0.0.3") >= waiting.size(); }));
    receiver.engine.reset();
    // Without the main loop turning: the handshake's own limit cannot be what closes them.
    for (int fd : waiting) {
        pollfd entry{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&entry, 1, 5000), 1) << "a connection stayed open";
        char byte;
        EXPECT_LE(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);
        ::close(fd);
    }
}

// A connection that only records whether it was closed.
struct Held : ByteStream {
    bool closed = false;
    Bytes read(size_t) override { return {}; }
    void write(ByteView) override {}
    void close() override { closed = true; }
    std::int64_t chunk() const override { return 1; }
};

// Places run short: what has done least makes room, fairly between
// addresses and proven devices first; finished handshakes are never pushed out.
TEST(Admission, TheConnectionThatHasDoneLeastMakesRoom) {
    auto admission = std::make_shared<Admission>();
    struct One {
        std::shared_ptr<Held> stream = std::make_shared<Held>();
        std::shared_ptr<Admission::Ticket> ticket;
    };
    std::vector<One> held;
    auto admit = [&](const std::string& address) {
        One one;
        one.ticket = Admission::admit(admission, address, one.stream);
        held.push_back(one);
        return one;
    };
    // One address beyond its share pushes out its own oldest.
    for (std::size_t i = 0; i < Admission::maxPerAddress; ++i) admit("10.0.0.1");
    EXPECT_TRUE(admit("10.0.0.1").ticket);
    EXPECT_TRUE(held[0].stream->closed);
    EXPECT_EQ(admission->served(), Admission::maxPerAddress);
    // Eight addresses hold every place.
    for (int a = 2; admission->served() < Admission::maxConnections; ++a)
        for (std::size_t i = 0; i < Admission::maxPerAddress; ++i) admit("10.0.0." + std::to_string(a));
    auto closedCount = [&] {
        return std::count_if(held.begin(), held.end(), [](const One& one) { return one.stream->closed; });
    };
    EXPECT_EQ(closedCount(), 1);
    // A newcomer from elsewhere gets in; the crowd cannot take the place back.
    One real = admit("10.0.1.1");
    EXPECT_TRUE(real.ticket);
    EXPECT_EQ(closedCount(), 2);
    EXPECT_FALSE(admit("10.0.0.1").ticket) << "an address that gave way does not push back";
    real.ticket->spoke();
    // A proven device comes first, whatever it holds already.
    admission->setProven({"10.0.2.1"});
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(admit("10.0.2.1").ticket);
    EXPECT_FALSE(real.stream->closed) << "a finished handshake is never pushed out";
    held.clear();
    real.ticket.reset();
    EXPECT_EQ(admission->served(), 0u);
}

}  // namespace
