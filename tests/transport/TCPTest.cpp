/*
 * Exercises TCPStream and TCPServer over real connections on the loopback address. `Loopback`
 * joins a client to the stream its server accepted, and the tests write on one end while reading,
 * closing or timing the other. Errors are compared by the message `failure` extracts. Tests that
 * need the fixed port or an address that stays silent run in a network namespace made by the
 * fixture, and are skipped where none can be made.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "TestNet.h"
#include "transport/TCPServer.h"
#include "wire/ZintError.h"

namespace {

using namespace std::chrono_literals;

// A server on a port of the system's choosing that hands over what it accepts.
struct Loopback {
    // The order of the members is the order of the set-up. The promise must exist before the
    // server can fulfil it, the client needs the server's port, and `peer` waits until the
    // connection has been handed over. A promise takes one value, so each Loopback serves a single
    // connection.
    std::promise<std::shared_ptr<TCPStream>> accepted;
    TCPServer server{0, [this](std::shared_ptr<TCPStream> stream) { accepted.set_value(std::move(stream)); }};
    std::shared_ptr<TCPStream> client = TCPStream::connect("127.0.0.1", server.port());
    std::shared_ptr<TCPStream> peer = accepted.get_future().get();
};

// Success gives a text of its own, so a test can expect the absence of an error by the same
// comparison.
std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const ZintError& error) {
        return error.what();
    }
    return "no error";
}

// The sequence repeats only every 256 bytes, so misplaced or missing pieces are noticed.
Bytes pattern(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

}  // namespace

TEST(TCPStream, ExactReadsAcrossManySmallWrites) {
    Loopback link;
    EXPECT_EQ(link.peer->remote(), "127.0.0.1");
    EXPECT_EQ(link.client->remote(), "127.0.0.1");
    EXPECT_EQ(link.client->chunk(), maxChunk);

    Bytes sent = pattern(100000);
    // 100000 bytes in sevens make 14286 writes, the last one of 5 bytes.
    std::thread writer([&] {
        for (size_t offset = 0; offset < sent.size(); offset += 7) {
            size_t size = std::min<size_t>(7, sent.size() - offset);
            link.client->write(ByteView(sent).subspan(offset, size));
        }
    });
    // Reads cut across write boundaries and still get exactly what they ask.
    Bytes first = link.peer->read(3);
    // An empty read in mid-stream must neither wait nor take a byte; the comparison at the end
    // would show a gap.
    EXPECT_TRUE(link.peer->read(0).empty());
    Bytes rest = link.peer->read(sent.size() - 3);
    writer.join();
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, sent);
}

// Large bodies are waited for in pieces; whatever the link does, the reader
// gets exactly the bytes, neither the body nor a short read afterwards is
// held back for a piece that never comes (a sender that wrote a body often
// waits for the answer to it), and none waits for the read time-out.
TEST(TCPStream, ReadIntoGetsExactBytesAtAnyPace) {
    // `size` is the whole body, `step` the bytes per write and `pause` the wait after each write.
    struct Pace {
        const char* name;
        size_t size;
        size_t step;
        std::chrono::milliseconds pause;
    };
    const Pace paces[] = {
        {"at once on a fresh connection", 3 << 20, 3 << 20, 0ms},
        {"in frames of a mebibyte", 3 << 20, 1 << 20, 1ms},
        {"trickling slower than a piece per wait", 200 << 10, 4 << 10, 5ms},
        {"with a tail shorter than a piece after a pause", 300 << 10, 290 << 10, 100ms},
    };
    for (const Pace& pace : paces) {
        SCOPED_TRACE(pace.name);
        Loopback link;
        // The time-out is twice the 2500 ms allowed below, so a reader that gets its bytes only
        // when the time-out strikes fails the test. The slowest row needs about 250 ms of pauses,
        // 50 writes with 5 ms each.
        link.peer->setTimeouts(std::chrono::seconds(5), std::chrono::seconds(5));
        Bytes sent = pattern(pace.size);
        std::thread writer([&] {
            for (size_t offset = 0; offset < sent.size(); offset += pace.step) {
                link.client->write(ByteView(sent).subspan(offset, std::min(pace.step, sent.size() - offset)));
                std::this_thread::sleep_for(pace.pause);
            }
            // Sent after the last pause, as the short message that follows a body.
            link.client->write(pattern(4));
        });
        Bytes got(sent.size());
        auto started = std::chrono::steady_clock::now();
        // Caught instead of left to fly: an exception leaving this scope would destroy a thread
        // not yet joined, which ends the process.
        EXPECT_EQ(failure([&] { link.peer->readInto(got); }), "no error");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
        EXPECT_TRUE(got == sent);
        Bytes small(64 << 10);
        size_t count = 0;
        auto asked = std::chrono::steady_clock::now();
        // Offers room for 64 KiB while only 4 bytes come. readSome must return with those, and a
        // count of 4 also shows that readInto took no byte too many or too few.
        EXPECT_EQ(failure([&] { count = link.peer->readSome(small); }), "no error");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
        writer.join();
        EXPECT_EQ(count, 4u);
    }
}

TEST(TCPStream, CloseUnblocksReadInto) {
    Loopback link;
    link.client->write(pattern(1000));
    auto reading = std::async(std::launch::async, [&] {
        Bytes body(1 << 20);
        return failure([&] { link.peer->readInto(body); });
    });
    // A time-out here is the wanted result: with 1000 bytes of a mebibyte delivered, the reader is
    // still waiting.
    EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
    // Closes the very stream the other thread is reading from, not the far end.
    link.peer->close();
    ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reading.get(), "Связь прервалась");
}

TEST(TCPStream, ReadOfNothingTouchesNoSocket) {
    // A stream without a descriptor would fail any receive.
    TCPStream detached(-1, "10.0.0.1");
    EXPECT_TRUE(detached.read(0).empty());
    EXPECT_EQ(failure([&] { detached.read(1); }), "Связь прервалась");
    // Must return quietly; an exception would fail the test.
    detached.write(Bytes{});
}

TEST(TCPStream, PeerClosingMidBlockFails) {
    Loopback link;
    link.peer->write(pattern(5));
    link.peer.reset();  // the descriptor closes with the last reference
    // Five of ten bytes arrive before the end, and a short result is never passed off as a full
    // one.
    EXPECT_EQ(failure([&] { link.client->read(10); }), "Связь прервалась");
}

TEST(TCPStream, CloseFromAnotherThreadUnblocksRead) {
    Loopback link;
    auto reading = std::async(std::launch::async, [&] { return failure([&] { link.client->read(4); }); });
    // Confirms that the read is really blocked before the stream is closed under it.
    EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
    auto closed = std::chrono::steady_clock::now();
    link.client->close();
    ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reading.get(), "Связь прервалась");
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
    // A second close is harmless, and writing afterwards fails like reading does.
    link.client->close();
    EXPECT_EQ(failure([&] { link.client->write(pattern(4)); }), "Связь прервалась");
}

TEST(TCPStream, ClosedStreamHandsOutNoQueuedData) {
    Loopback link;
    link.peer->write(pattern(8));
    // Gives the eight bytes time to reach the client's queue, so that the read below fails because
    // of the close and not for want of data.
    std::this_thread::sleep_for(50ms);
    link.client->close();
    EXPECT_EQ(failure([&] { link.client->read(8); }), "Связь прервалась");
}

// Writing to a closed connection raises SIGPIPE by default, which would end the whole test
// process; reaching the comparison shows that it did not.
TEST(TCPStream, WriteToVanishedPeerFailsWithoutSignal) {
    Loopback link;
    link.peer.reset();
    Bytes block = pattern(1 << 16);
    // The first writes may still land in the kernel's buffer; a later one fails.
    EXPECT_EQ(failure([&] {
                  // Up to 4 MiB in blocks of 64 KiB, leaving time for the peer's reset to arrive
                  // while writing goes on.
                  for (int i = 0; i < 64; ++i) link.client->write(block);
              }),
              "Связь прервалась");
}

TEST(TCPStream, ReadTimesOutAsSet) {
    Loopback link;
    link.peer->setTimeouts(std::chrono::seconds(1), std::chrono::seconds(1));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { link.peer->read(1); }), "Связь прервалась");
    auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound lies a little under the second that was set, to allow for timer rounding;
    // the upper one is wide for busy machines.
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 5s);
}

TEST(TCPStream, ConnectRejectsAnythingButDottedQuads) {
    // Includes forms that looser parsers such as inet_aton take, like "1.2.3" and an address with
    // a trailing space.
    for (const char* host : {"localhost", "example.com", "1.2.3", "", "127.0.0.1 ", "::1"})
        EXPECT_EQ(failure([&] { TCPStream::connect(host, 80); }), "Неверный адрес") << host;
}

TEST(TCPStream, ConnectToClosedPortFailsAtOnce) {
    // A bound socket that never listens: its port is taken and refuses.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose; getsockname then tells which port was taken.
    sockaddr_in address = *ipv4("127.0.0.1", 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    auto started = std::chrono::steady_clock::now();
    // The limit of six seconds must not be used up: a refusal is an answer and is reported within
    // one.
    EXPECT_EQ(failure([&] { TCPStream::connect("127.0.0.1", ntohs(address.sin_port), std::chrono::seconds(6)); }),
              "Устройство не отвечает");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    ::close(holder);
}

// Puts the test's own thread inside a fresh namespace with one host, where the fixed port is free
// and nothing reaches the machine's network.
class TCPInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running. TearDown still runs, with both
        // pointers empty, and resetting those does nothing.
        if (auto reason = TestNet::unavailable()) GTEST_SKIP() << *reason;
        net = std::make_unique<TestNet>(1);
        // The list is empty when setting up failed, so this guards the access to the first host
        // below.
        ASSERT_EQ(net->hosts().size(), 1u);
        inside = std::make_unique<InNamespace>(net->hosts()[0].ns);
    }
    void TearDown() override {
        // The thread has to leave the namespace before the net that owns it is taken down.
        inside.reset();
        net.reset();
    }
    std::unique_ptr<TestNet> net;
    std::unique_ptr<InNamespace> inside;
};

TEST_F(TCPInNamespace, ServerFallsBackToAFreePortWhenItsOwnIsTaken) {
    std::promise<std::string> remote;
    auto accept = [&remote](std::shared_ptr<TCPStream> stream) { remote.set_value(stream->remote()); };
    // Takes the fixed port and keeps it while the second server starts.
    TCPServer first([](std::shared_ptr<TCPStream>) {});
    EXPECT_EQ(first.port(), tcpPort);
    TCPServer second(accept);
    EXPECT_NE(second.port(), tcpPort);
    EXPECT_NE(second.port(), 0);
    // A connection to the host's own address also comes from that address, which is why the
    // accepted stream must report it as its remote.
    auto stream = TCPStream::connect(net->hosts()[0].address, second.port());
    EXPECT_EQ(remote.get_future().get(), net->hosts()[0].address);
}

TEST_F(TCPInNamespace, DestroyedServerStopsAccepting) {
    std::uint16_t port;
    {
        TCPServer server([](std::shared_ptr<TCPStream>) {});
        // Noted while the server lives; the end of the block destroys it.
        port = server.port();
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(failure([&] { TCPStream::connect("127.0.0.1", port); }), "Устройство не отвечает");
}

TEST_F(TCPInNamespace, ConnectToSilentAddressGivesUpAfterItsTime) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([] { TCPStream::connect("10.77.0.200", tcpPort, std::chrono::seconds(1)); }),
              "Устройство не отвечает");
    auto waited = std::chrono::steady_clock::now() - started;
    // Without the lower bound, an attempt that failed at once would pass as one that waited its
    // full second.
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 2500ms);
}
