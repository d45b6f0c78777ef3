/*
 * Tests the Channel handshake and the sealed frames that follow it, over in-memory stream pairs.
 * Each side sends a 70-byte hello, from which both arrive at the same four-digit code and matching
 * keys. Bad peers are played by writing a forged hello straight into the stream before the Channel
 * is built, which lets those tests run on one thread. Where two real sides or a blocked one are
 * needed, the second runs through std::async.
 */
#include <gtest/gtest.h>

#include <future>

#include "support/ChannelPair.h"
#include "wire/ZintError.h"

namespace {

// Hands every write to the wrapped stream one byte at a time.
class TricklingStream : public ByteStream {
public:
    explicit TricklingStream(StreamPtr inner) : inner_(std::move(inner)) {}
    Bytes read(size_t count) override { return inner_->read(count); }
    void write(ByteView bytes) override {
        // The view points at the loop's own copy of the byte and holds only until the write
        // returns.
        for (uint8_t byte : bytes) inner_->write(ByteView(&byte, 1));
    }
    void close() override { inner_->close(); }
    std::int64_t chunk() const override { return inner_->chunk(); }

private:
    StreamPtr inner_;
};

// Four letters, the version and the point's prefix make 6 bytes; filler brings it to 70, leaving
// 64 for the rest of the point.
Bytes hello(uint8_t version, uint8_t pointPrefix) {
    Bytes out{'Z', 'I', 'N', 'T', version, pointPrefix};
    out.resize(70, 0x11);
    return out;
}

}  // namespace

TEST(Channel, BothEndsAgreeOnCodeAndKeys) {
    ChannelPair pair = makeChannelPair();
    EXPECT_EQ(pair.sender->code(), pair.receiver->code());
    EXPECT_EQ(pair.sender->code().size(), 4u);
    // Frames cross in both directions under the agreed keys.
    pair.sender->send(Frame::offer, Bytes{1, 2, 3});
    Message offer = pair.receiver->receive();
    EXPECT_EQ(offer.frame, Frame::offer);
    EXPECT_EQ(Bytes(offer.payload().begin(), offer.payload().end()), (Bytes{1, 2, 3}));
    pair.receiver->send(Frame::ack);
    EXPECT_EQ(pair.sender->receive().frame, Frame::ack);
    // Each side wrote exactly its 70-byte hello before the frames.
    EXPECT_EQ(pair.senderStream->written(), 70u + 4 + 17 + 3);
    EXPECT_EQ(pair.receiverStream->written(), 70u + 21);
}

// The first two bytes are read as a big-endian number, taken modulo 10000 and padded with zeros: 7
// gives 0007, 65535 gives 5535 and 10000 gives 0000. The third byte, 0xAA, has no effect.
TEST(Channel, CodeHasFourDigits) {
    EXPECT_EQ(Channel::codeFrom(Bytes{0x00, 0x07, 0xAA}), "0007");
    EXPECT_EQ(Channel::codeFrom(Bytes{0xFF, 0xFF}), "5535");
    EXPECT_EQ(Channel::codeFrom(Bytes{0x27, 0x10}), "0000");
}

TEST(Channel, NewConnectionsGetNewKeys) {
    ChannelPair first = makeChannelPair();
    ChannelPair second = makeChannelPair();
    // A frame sealed on one connection does not open on another.
    first.sender->send(Frame::done);
    // Takes the raw frame off the first connection below its Channel, 21 bytes for a frame without
    // payload, and puts it unchanged into the second.
    Bytes header = first.receiverStream->read(4);
    Bytes body = first.receiverStream->read(17);
    second.senderStream->write(header);
    second.senderStream->write(body);
    EXPECT_THROW(second.receiver->receive(), Crypto::Error);
}

TEST(Channel, ReceiverRefusesWrongMagicOrVersionAndWritesNothing) {
    // One hello has only the version wrong, the other only its first letter.
    for (const Bytes& bad : {hello(0x02, 0x04), [] {
                                 Bytes b = hello(0x01, 0x04);
                                 b[0] = 'X';
                                 return b;
                             }()}) {
        auto [peer, mine] = memoryStreamPair();
        peer->write(bad);
        try {
            Channel channel(mine, Channel::Role::receiver);
            FAIL() << "handshake passed";
        } catch (const ZintError& error) {
            EXPECT_STREQ(error.what(), "На том конце не Zint");
        }
        // The peer is checked before answering, so a stranger does not even get a hello back.
        EXPECT_EQ(mine->written(), 0u);
    }
}

TEST(Channel, SenderRefusesInvalidPeerKeyWithCryptoError) {
    auto [peer, mine] = memoryStreamPair();
    // Magic and version are right, so the check gets as far as the key and fails with
    // Crypto::Error instead of ZintError.
    peer->write(hello(0x01, 0x05));
    EXPECT_THROW(Channel(mine, Channel::Role::sender), Crypto::Error);
    // A well-formed prefix with a point off the curve fails the same way.
    auto [peer2, mine2] = memoryStreamPair();
    peer2->write(hello(0x01, 0x04));
    EXPECT_THROW(Channel(mine2, Channel::Role::sender), Crypto::Error);
}

TEST(Channel, HandshakeSurvivesTricklingPeer) {
    auto [a, b] = memoryStreamPair();
    auto trickle = std::make_shared<TricklingStream>(a);
    // The two handshakes wait for each other, so one needs its own thread. get() also passes on an
    // exception thrown there.
    auto sender =
        std::async(std::launch::async, [trickle] { return std::make_unique<Channel>(trickle, Channel::Role::sender); });
    Channel receiver(b, Channel::Role::receiver);
    EXPECT_EQ(sender.get()->code(), receiver.code());
}

TEST(Channel, ClosingTheStreamUnblocksHandshake) {
    auto [a, b] = memoryStreamPair();
    auto waiting = std::async(std::launch::async, [b = b] { Channel channel(b, Channel::Role::receiver); });
    // Time for the receiver to start waiting for a hello that never comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b->close();
    EXPECT_THROW(waiting.get(), ZintError);
}
