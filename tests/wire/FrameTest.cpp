/*
 * Exercises Channel over in-memory streams, from the byte layout of a frame up to the identity
 * blocks the two ends check. Apart from one test that plays the sender by hand, the tests start
 * from makeChannelPair(). Sealed frames are lifted off the receiver's stream with rawFrame() and
 * put back through the sender's stream, in order, reordered or altered. Both ends count the frames
 * of a direction from zero, so frames open only in the order they were sealed. ZintError texts are
 * compared through zintMessage(), while Crypto::Error marks a frame that did not open.
 */
#include <gtest/gtest.h>

#include <future>

#include "support/ChannelPair.h"
#include "wire/ZintError.h"

namespace {

// The fallback text matches no expected message, so an action that throws nothing fails the
// comparison. Exceptions that are not a ZintError pass through and fail the test.
template <typename F>
std::string zintMessage(F&& action) {
    try {
        action();
    } catch (const ZintError& error) {
        return error.what();
    }
    return "(no ZintError)";
}

// Takes one whole frame off the stream, header included, so the Channel on that stream never sees
// it unless the test writes it back. The header counts only what follows it: a header of 17 gives
// a 21-byte result.
Bytes rawFrame(MemoryStream& stream) {
    Bytes frame = stream.read(4);
    Bytes body = stream.read(uint32BE(frame, 0));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// Copies the payload out, so the result stays valid when `message` is a temporary, as in
// payloadOf(receive()).
Bytes payloadOf(const Message& message) { return Bytes(message.payload().begin(), message.payload().end()); }

}  // namespace

TEST(Frames, WireSizesAndNonceSequence) {
    ChannelPair pair = makeChannelPair();
    pair.sender->send(Frame::done);
    Bytes empty = rawFrame(*pair.receiverStream);
    // 4 bytes of length, 1 encrypted type byte and a 16-byte tag; the header itself counts 17.
    EXPECT_EQ(empty.size(), 21u);
    EXPECT_EQ(uint32BE(empty, 0), 17u);

    // The first frame is sealed under the all-zero nonce, the second under ...01,
    // and the receiver's first reply again under the all-zero nonce, other key.
    pair.sender->send(Frame::data, Bytes{9, 9});
    Bytes second = rawFrame(*pair.receiverStream);
    EXPECT_EQ(second.size(), 4u + 17 + 2);

    // Feed both back in order: a receiver counting 0, 1 opens them.
    pair.senderStream->write(empty);
    pair.senderStream->write(second);
    EXPECT_EQ(pair.receiver->receive().frame, Frame::done);
    EXPECT_EQ(payloadOf(pair.receiver->receive()), (Bytes{9, 9}));

    pair.receiver->send(Frame::ack);
    EXPECT_EQ(pair.sender->receive().frame, Frame::ack);
}

TEST(Frames, ManualSenderMatchesTheWireFormat) {
    // Play the sender by hand from the documented schedule: hello, ECDH,
    // HKDF over the transcript, counter nonces, length-prefixed GCM frames.
    auto [mine, theirs] = memoryStreamPair();
    // The Channel constructor runs the handshake and waits for the sender's hello, so it needs its
    // own thread while this one plays the sender.
    auto receiver = std::async(
        std::launch::async, [theirs = theirs] { return std::make_unique<Channel>(theirs, Channel::Role::receiver); });
    Crypto::PrivateKey ephemeral = Crypto::PrivateKey::generate();
    Bytes hello{'Z', 'I', 'N', 'T', 1};
    Bytes own = ephemeral.publicX963();
    hello.insert(hello.end(), own.begin(), own.end());
    mine->write(hello);
    // 5 bytes of prefix and version, then a 65-byte uncompressed point.
    Bytes reply = mine->read(70);
    ASSERT_EQ(Bytes(reply.begin(), reply.begin() + 5), (Bytes{'Z', 'I', 'N', 'T', 1}));
    Bytes peer(reply.begin() + 5, reply.end());
    Bytes secret = ephemeral.agree(Crypto::PublicKey::fromX963(peer));
    // Sender's point first, then the receiver's, without the 5-byte prefixes: 130 bytes. Both ends
    // must use this order, or every derived key differs.
    Bytes transcript = own;
    transcript.insert(transcript.end(), peer.begin(), peer.end());
    // One secret gives a separate key per direction through the label alone, so both directions
    // can start their nonces at zero without reusing a key and nonce pair.
    Crypto::AesGcm toReceiver(Crypto::hkdfSha256(secret, transcript, "zint s2r", 32));
    Crypto::AesGcm toSender(Crypto::hkdfSha256(secret, transcript, "zint r2s", 32));
    Bytes codeKey = Crypto::hkdfSha256(secret, transcript, "zint code", 32);
    // Waits for the handshake to finish and rethrows here whatever the constructor threw.
    std::unique_ptr<Channel> channel = receiver.get();
    EXPECT_EQ(channel->code(), Channel::codeFrom(codeKey));

    // Encrypts its own copy of the plaintext in place. Only the last nonce byte is set, so
    // `counter` must stay below 256. The `who` frame below has 3 plaintext bytes, so its header
    // says 19.
    auto seal = [&](uint64_t counter, Bytes plaintext) {
        Crypto::AesGcm::Nonce nonce{};
        nonce[11] = static_cast<uint8_t>(counter);
        std::array<uint8_t, 16> tag{};
        toReceiver.seal(nonce, plaintext, tag);
        Bytes frame;
        appendBE(frame, static_cast<uint32_t>(plaintext.size() + 16));
        frame.insert(frame.end(), plaintext.begin(), plaintext.end());
        frame.insert(frame.end(), tag.begin(), tag.end());
        return frame;
    };
    mine->write(seal(0, {static_cast<uint8_t>(Frame::who), '{', '}'}));
    mine->write(seal(1, {static_cast<uint8_t>(Frame::done)}));
    Message first = channel->receive();
    EXPECT_EQ(first.frame, Frame::who);
    EXPECT_EQ(payloadOf(first), (Bytes{'{', '}'}));
    EXPECT_EQ(channel->receive().frame, Frame::done);

    channel->send(Frame::ack);
    Bytes answer = rawFrame(*mine);
    ASSERT_EQ(answer.size(), 21u);
    // The type byte sits at offset 4 and the tag fills offsets 5 to 20. The span points into
    // `answer`, so open() decrypts that byte in place.
    std::span<uint8_t> body(answer.data() + 4, 1);
    std::array<uint8_t, 16> tag{};
    std::copy(answer.begin() + 5, answer.end(), tag.begin());
    toSender.open(Crypto::AesGcm::Nonce{}, body, tag);
    EXPECT_EQ(body[0], static_cast<uint8_t>(Frame::ack));
}

TEST(Frames, LengthLimitsAreCheckedBeforeTheBody) {
    // A frame needs at least 17 bytes, so 16 is one too short; the maximum is 1048640, so 1048641
    // is one too long. 0 and 0xFFFFFFFF are the ends of the header's range.
    for (uint32_t length : {16u, 0u, 1048641u, 0xFFFFFFFFu}) {
        ChannelPair pair = makeChannelPair();
        Bytes header;
        appendBE(header, length);
        pair.senderStream->write(header);
        pair.senderStream->write(Bytes(16, 0xEE));
        EXPECT_EQ(zintMessage([&] { pair.receiver->receive(); }), "Повреждённые данные") << length;
        // Nothing of the body was consumed.
        EXPECT_EQ(pair.receiverStream->read(16), Bytes(16, 0xEE));
    }
}

TEST(Frames, LargestFrameIsAccepted) {
    ChannelPair pair = makeChannelPair();
    // 17 bytes are left for the type and the tag, which makes the length field exactly
    // maxFrameLength.
    Bytes payload(Channel::maxFrameLength - 17, 0x5A);
    // Sending from a second thread lets the receiver drain the stream meanwhile, so the test does
    // not rely on the stream holding a whole frame.
    std::thread sender([&] { pair.sender->send(Frame::data, payload); });
    Message message = pair.receiver->receive();
    sender.join();
    EXPECT_EQ(message.frame, Frame::data);
    EXPECT_EQ(message.payload().size(), 1048623u);
}

TEST(Frames, UnassignedTypesAreRefusedAfterDecryption) {
    ChannelPair pair = makeChannelPair();
    for (uint8_t type : {0, 7, 11, 255}) {
        pair.sender->send(static_cast<Frame>(type));
        // This text, rather than the one for damaged data, shows that the frame opened before its
        // type was looked at. The cast to int prints the type as a number, not as a character.
        EXPECT_EQ(zintMessage([&] { pair.receiver->receive(); }), "Неизвестный кадр") << int(type);
    }
    // The counter moved on with each refused frame, so the next one opens.
    pair.sender->send(Frame::done);
    EXPECT_EQ(pair.receiver->receive().frame, Frame::done);
}

TEST(Frames, ReorderedDroppedRepeatedOrAlteredFramesFail) {
    enum Fault { swap, drop, repeat, alter };
    for (Fault fault : {swap, drop, repeat, alter}) {
        ChannelPair pair = makeChannelPair();
        pair.sender->send(Frame::data, Bytes{1});
        pair.sender->send(Frame::data, Bytes{2});
        Bytes first = rawFrame(*pair.receiverStream);
        Bytes second = rawFrame(*pair.receiverStream);
        std::vector<Bytes> delivered;
        // Swap and drop fail at once: the second frame was sealed under nonce 1 and the receiver
        // expects 0. Repeat opens the first copy under 0 and fails on the second, which it tries
        // under 1.
        switch (fault) {
        case swap:
            delivered = {second, first};
            break;
        case drop:
            delivered = {second};
            break;
        case repeat:
            delivered = {first, first};
            break;
        case alter:
            // With one payload byte, offset 4 is the type, 5 the payload and 6 the first tag byte.
            // The length stays intact, so the frame is read whole and fails only on its tag.
            first[6] ^= 1;
            delivered = {first};
            break;
        }
        for (const Bytes& frame : delivered) pair.senderStream->write(frame);
        bool failed = false;
        // Bounded by what was delivered, since one more receive() would find nothing to read.
        for (size_t i = 0; i < delivered.size() && !failed; ++i) {
            try {
                pair.receiver->receive();
            } catch (const Crypto::Error&) {
                failed = true;
            }
        }
        EXPECT_TRUE(failed) << "fault " << fault;
    }
}

TEST(Frames, IdentityBlockVerifies) {
    ChannelPair pair = makeChannelPair();
    Identity me = makeIdentity("Ноутбук", "mac");
    Json block = pair.sender->from(me);
    Peer peer = pair.receiver->verify(&block);
    EXPECT_EQ(peer, (Peer{me.id(), "Ноутбук", "mac"}));
    // The receiver role proves itself to the sender the same way.
    Json answer = pair.receiver->from(me);
    EXPECT_EQ(pair.sender->verify(&answer).id, me.id());
}

TEST(Frames, ForgedIdentityBlocksFail) {
    ChannelPair pair = makeChannelPair();
    ChannelPair other = makeChannelPair();
    Identity me = makeIdentity();
    Identity stranger = makeIdentity();
    const Json good = pair.sender->from(me);
    auto with = [&](const char* key, Json value) {
        Json copy = good;
        copy[key] = std::move(value);
        return copy;
    };
    auto without = [&](const char* key) {
        Json copy = good;
        copy.erase(key);
        return copy;
    };
    // Each case breaks one thing and must give the same message. An id or key taken from the
    // stranger no longer matches its counterpart. 65 bytes of 4 have the length and prefix of a
    // point without being one, and 70 bytes of 1 lack the DER sequence tag. The last two are whole
    // blocks signed by the right key, but for the wrong role or handshake.
    std::vector<std::pair<std::string, Json>> forged = {
        {"not an object", Json::array({good})},
        {"id of another key", with("id", stranger.id())},
        {"id missing", without("id")},
        {"id not a string", with("id", 42)},
        {"key missing", without("key")},
        {"key not base64", with("key", "%%%")},
        {"key of another device", with("key", Crypto::base64(stranger.publicKey()))},
        {"key not a point", with("key", Crypto::base64(Bytes(65, 4)))},
        {"sig missing", without("sig")},
        {"sig not base64", with("sig", "abc")},
        {"sig not DER", with("sig", Crypto::base64(Bytes(70, 1)))},
        {"sig for the other role", pair.receiver->from(me)},
        {"sig for another channel", other.sender->from(me)},
    };
    for (const auto& [why, block] : forged)
        EXPECT_EQ(zintMessage([&] { pair.receiver->verify(&block); }), "Устройство не подтвердило себя") << why;
    EXPECT_EQ(zintMessage([&] { pair.receiver->verify(nullptr); }), "Устройство не подтвердило себя");
}

TEST(Frames, IdentityBlockDefaultsAndNameCut) {
    ChannelPair pair = makeChannelPair();
    Identity me = makeIdentity();
    Json block = pair.sender->from(me);
    // Name and platform can be removed or changed after signing and the block still verifies: the
    // signature does not cover them.
    block.erase("name");
    block.erase("platform");
    Peer peer = pair.receiver->verify(&block);
    EXPECT_EQ(peer.name, "Устройство");
    EXPECT_EQ(peer.platform, "");

    // 100 user-perceived characters, each a letter plus a combining accent.
    std::string longName;
    for (int i = 0; i < 100; ++i) longName += "е\u0301";
    block["name"] = longName;
    // A platform that is not a string becomes empty, whereas an id of the wrong type refuses the
    // whole block.
    block["platform"] = 7;
    peer = pair.receiver->verify(&block);
    std::string expected;
    // The cut counts visible characters: 60 of them are 120 code points here. Cutting at 60 code
    // points would keep only 30.
    for (int i = 0; i < 60; ++i) expected += "е\u0301";
    EXPECT_EQ(peer.name, expected);
    EXPECT_EQ(peer.platform, "");
}
