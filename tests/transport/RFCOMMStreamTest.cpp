/*
 * Drives RFCOMMStream over Unix socket pairs, so reading, writing, closing and time limits are
 * checked without any Bluetooth hardware. `link` hands one end to the stream and keeps the other
 * for the test, which then sends, shuts down or listens as the remote device would. Failures are
 * compared by their text: `failure` runs an action and gives back the message of the ZintError it
 * threw. The fixture further down covers connecting, with lookup, service search and opening
 * replaced by lambdas, the last of which hands out a socket pair.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "transport/RFCOMMStream.h"
#include "wire/ZintError.h"

using namespace std::chrono_literals;

namespace {

// One text is expected whether the peer ends the link, this side closes it or it stays silent too
// long.
const std::string linkLost = "Связь по Bluetooth прервалась";

// The stream on one end of a socket pair; the test holds the other end and
// plays the remote device.
struct Link {
    // The destructor closes only the test's own end; the other descriptor was handed to the
    // stream.
    std::shared_ptr<RFCOMMStream> stream;
    int peer;
    ~Link() { ::close(peer); }
};

// Returned by pointer because the destructor closes `peer`: a copied Link would close the same
// descriptor twice. It throws on failure since gtest's ASSERT macros work only in functions
// returning void.
std::unique_ptr<Link> link(int type = SOCK_STREAM, std::size_t mtu = RFCOMMStream::kernelFramedMtu,
                           std::chrono::milliseconds idle = RFCOMMStream::idleLimit) {
    int fds[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    return std::make_unique<Link>(std::make_shared<RFCOMMStream>(fds[0], mtu, idle), fds[1]);
}

// Byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on. As 7 is odd, the values repeat only after
// 256 bytes, so a lost, doubled or swapped piece shows up in a comparison.
Bytes pattern(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

// A failed ASSERT here leaves only this helper; the calling test records the failure and carries
// on.
void send(int fd, const Bytes& bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }

// The message of the ZintError that `action` throws, or "" when it throws none.
std::string failure(const std::function<void()>& action) {
    // Only ZintError is turned into text. Anything else passes through and fails the test, or ends
    // the process if it leaves a plain std::thread.
    try {
        action();
    } catch (const ZintError& error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST(RFCOMMStream, ReadZeroReturnsNothingEvenWhenClosed) {
    auto l = link();
    l->stream->close();
    // Asking for nothing needs no link, so it succeeds where read(1) on a closed stream throws.
    EXPECT_TRUE(l->stream->read(0).empty());
    EXPECT_EQ(l->stream->chunk(), 16384);
}

TEST(RFCOMMStream, BytesSentJustBeforeThePeerClosesAreStillRead) {
    auto l = link();
    Bytes sent = pattern(10);
    send(l->peer, sent);
    ::shutdown(l->peer, SHUT_RDWR);
    // Shutting down leaves the ten bytes queued. Reads of 4 and 6 drain them exactly, and only the
    // request for an eleventh byte meets the end.
    EXPECT_EQ(l->stream->read(4), Bytes(sent.begin(), sent.begin() + 4));
    EXPECT_EQ(l->stream->read(6), Bytes(sent.begin() + 4, sent.end()));
    EXPECT_EQ(failure([&] { l->stream->read(1); }), linkLost);
}

TEST(RFCOMMStream, ReadNeedingMoreThanWhatIsLeftFailsAndLosesThePart) {
    auto l = link();
    send(l->peer, pattern(5));
    ::shutdown(l->peer, SHUT_RDWR);
    // Five bytes are there and eight are asked for. The failing read has already used up the five,
    // so even a request for one byte fails after it.
    EXPECT_EQ(failure([&] { l->stream->read(8); }), linkLost);
    EXPECT_EQ(failure([&] { l->stream->read(1); }), linkLost);
}

TEST(RFCOMMStream, CloseFromAnotherThreadEndsABlockedReadAndTheChannel) {
    auto l = link();
    // A text no ZintError carries, so a read that returns normally ("") and one that never
    // finished are both told from the expected failure.
    std::string result = "still blocked";
    std::thread reader([&] { result = failure([&] { l->stream->read(4); }); });
    // Lets the reader get into its blocking read first. Should it start later, it finds the stream
    // closed and must fail with the same message.
    std::this_thread::sleep_for(50ms);
    l->stream->close();
    // Closing twice must do no harm.
    l->stream->close();
    reader.join();
    EXPECT_EQ(result, linkLost);
    char byte;
    // Zero from recv means an orderly end, while -1 would be an error. The stream object is still
    // alive here, so it is close() that ended the channel and not the destructor.
    EXPECT_EQ(::recv(l->peer, &byte, 1, 0), 0) << "the remote side sees the channel end";
    EXPECT_EQ(failure([&] { l->stream->read(1); }), linkLost);
}

TEST(RFCOMMStream, ASilentLinkFailsAfterTheIdleLimit) {
    auto l = link(SOCK_STREAM, RFCOMMStream::kernelFramedMtu, 100ms);
    send(l->peer, pattern(3));
    // Three of the four bytes arrive, then nothing. A partly filled read must not wait for ever:
    // 100 ms of silence ends it.
    EXPECT_EQ(failure([&] { l->stream->read(4); }), linkLost);
}

TEST(RFCOMMStream, WriteAfterCloseFailsAndSendsNothing) {
    auto l = link();
    l->stream->close();
    EXPECT_EQ(failure([&] { l->stream->write(pattern(100)); }), linkLost);
    // After closing, even an empty write is an error, unlike the empty read.
    EXPECT_EQ(failure([&] { l->stream->write(Bytes{}); }), linkLost);
    char byte;
    // A result of 0, with no byte before it, shows that none of the 100 bytes went out.
    EXPECT_EQ(::recv(l->peer, &byte, 1, 0), 0);
}

TEST(RFCOMMStream, WritesGoOutInPiecesOfTheMtuButNeverBelow23Bytes) {
    struct Case {
        std::size_t mtu;
        std::size_t piece;
    };
    // The expected piece is the larger of the MTU and 23, tried at zero, below, at and just above
    // that floor.
    for (Case c : {Case{0, 23}, Case{10, 23}, Case{23, 23}, Case{24, 24}, Case{100, 100}}) {
        SCOPED_TRACE("mtu " + std::to_string(c.mtu));
        // A packet socket keeps each write's boundaries, so the pieces show.
        auto l = link(SOCK_SEQPACKET, c.mtu);
        Bytes sent = pattern(250);
        l->stream->write(sent);
        // Ends the receive loop below: recv returns the queued packets first, then 0.
        l->stream->close();
        Bytes received;
        std::vector<size_t> pieces;
        // Larger than the whole 250 bytes, since a packet socket drops whatever part of a packet
        // does not fit the buffer.
        uint8_t buffer[512];
        for (ssize_t got; (got = ::recv(l->peer, buffer, sizeof buffer, 0)) > 0;) {
            pieces.push_back(size_t(got));
            received.insert(received.end(), buffer, buffer + got);
        }
        EXPECT_EQ(received, sent);
        // The division rounds up. For pieces of 23 that is (250 + 22) / 23 = 11: ten full pieces
        // and a last one of 250 - 230 = 20 bytes. For 100 it is 3, the last holding 50.
        ASSERT_EQ(pieces.size(), (250 + c.piece - 1) / c.piece);
        for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i], c.piece);
        EXPECT_EQ(pieces.back(), 250 - c.piece * (pieces.size() - 1));
    }
}

TEST(RFCOMMStream, CarriesLargeDataBetweenTwoStreamsIntact) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // A small send buffer makes the sender wait for the receiver again and again, so partial sends
    // are exercised as well.
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    RFCOMMStream sender(fds[0], RFCOMMStream::kernelFramedMtu);
    RFCOMMStream receiver(fds[1], RFCOMMStream::kernelFramedMtu);
    // The odd 17 bytes leave a remainder on both sides: the last write carries 45745 bytes, and
    // after 192 reads of 16384 the last read asks for 17.
    Bytes data = pattern(3 * 1024 * 1024 + 17);
    // Writing needs its own thread, because 3 MiB do not fit the socket buffers and a single
    // thread would block before it ever read.
    std::thread writer([&] {
        for (size_t offset = 0; offset < data.size(); offset += 100000)
            sender.write(ByteView(data).subspan(offset, std::min<size_t>(100000, data.size() - offset)));
    });
    Bytes received;
    while (received.size() < data.size()) {
        // Capped at what is still due; a full-sized last request would wait for bytes that nobody
        // sends.
        Bytes piece = receiver.read(std::min<size_t>(16384, data.size() - received.size()));
        received.insert(received.end(), piece.begin(), piece.end());
    }
    writer.join();
    EXPECT_EQ(received, data);
}

// Outgoing streams, with the Bluetooth steps replaced by the test.
class RFCOMMConnect : public ::testing::Test {
protected:
    RFCOMMDialer dialer;
    std::string askedAddress;
    // The asked values record what the `open` step was given; -1 means it never ran.
    int askedChannel = -1;
    std::chrono::milliseconds askedLimit{};
    // The remote end made by the `open` step, owned by the fixture and closed in TearDown when
    // there is one.
    int peer = -1;

    // Every step succeeds by default, so a test replaces only the step it wants to fail.
    void SetUp() override {
        dialer.knows = [](const std::string& address) { return address == "00:1A:7D:DA:71:13"; };
        dialer.search = [](const std::string&) { return ServiceSearch{ServiceSearch::Outcome::found, 7}; };
        dialer.open = [this](const std::string& address, std::uint8_t channel, std::chrono::milliseconds limit) {
            askedAddress = address;
            askedLimit = limit;
            askedChannel = channel;
            int fds[2];
            // A negative descriptor is how this step reports that it could not connect.
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
            peer = fds[1];
            return fds[0];
        };
        dialer.searchLimit = 200ms;
    }
    void TearDown() override {
        if (peer >= 0) ::close(peer);
    }
    std::string connectFailure(const std::string& address = "00:1A:7D:DA:71:13") {
        return failure([&] { RFCOMMStream::connect(address, dialer); });
    }
};

TEST_F(RFCOMMConnect, OpensTheChannelTheServiceRecordNames) {
    auto stream = RFCOMMStream::connect("00:1A:7D:DA:71:13", dialer);
    EXPECT_EQ(askedAddress, "00:1A:7D:DA:71:13");
    EXPECT_EQ(askedChannel, 7);
    // The fixture sets only the search limit, to 200 ms, so the 20 seconds for opening are what
    // applies when a caller sets nothing.
    EXPECT_EQ(askedLimit, 20s);
    stream->write(pattern(40));
    uint8_t buffer[64];
    EXPECT_EQ(::recv(peer, buffer, sizeof buffer, 0), 40);
    send(peer, pattern(5));
    EXPECT_EQ(stream->read(5), pattern(5));
    stream->close();
}

// Replaced steps stay replaced for the rest of the test, so the order matters: each block lets the
// steps before its own succeed and breaks the next one.
TEST_F(RFCOMMConnect, ReportsEachFailingStepInItsOwnWords) {
    EXPECT_EQ(connectFailure("AA:BB:CC:DD:EE:FF"), "Устройство Bluetooth не найдено");

    dialer.search = [](const std::string&) { return ServiceSearch{ServiceSearch::Outcome::noAnswer, 0}; };
    EXPECT_EQ(connectFailure(), "Устройство не отвечает по Bluetooth");

    dialer.searchLimit = 50ms;
    // This search does find channel 7, but after 300 ms against a limit of 50, and opening would
    // succeed. The message can therefore come only from the time limit. The lambda captures
    // nothing, so it may still be running after connect has given up.
    dialer.search = [](const std::string&) {
        std::this_thread::sleep_for(300ms);
        return ServiceSearch{ServiceSearch::Outcome::found, 7};
    };
    EXPECT_EQ(connectFailure(), "Устройство не отвечает по Bluetooth");

    dialer.search = [](const std::string&) { return ServiceSearch{ServiceSearch::Outcome::noService, 0}; };
    EXPECT_EQ(connectFailure(), "На устройстве не открыт Zint с включённым Bluetooth");

    dialer.search = [](const std::string&) { return ServiceSearch{ServiceSearch::Outcome::found, 3}; };
    dialer.open = [](const std::string&, std::uint8_t, std::chrono::milliseconds) { return -1; };
    EXPECT_EQ(connectFailure(), "Не удалось соединиться по Bluetooth");
}
