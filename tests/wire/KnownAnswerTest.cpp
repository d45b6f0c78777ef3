// Published test vectors for the primitives under the wire, and one whole
// handshake worked out independently: a fault in any wrapper would break
// every other device while tests that play both ends with our own code pass.
#include <gtest/gtest.h>

#include <future>

#include "support/MemoryStream.h"
#include "wire/Channel.h"

namespace {

// Two digits make one byte, so "0b0c" gives 0x0b, 0x0c. An odd last digit is dropped.
Bytes hex(std::string_view text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Carries raw bytes in a string, because hkdfSha256() takes its info argument as text; the bytes
// need not be printable.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// RFC 6979, A.2.5: the P-256 key and its public point.
const char* const rfcKey = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// 0x04 for an uncompressed point, then X and Y of 32 bytes each: 65 bytes in all.
const char* const rfcPoint =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// NIST CAVS, KAS ECC CDH primitive, P-256, COUNT = 0.
const char* const cavsKey = "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534";

// `raw` must be the hex of a valid P-256 scalar, since the result of fromRaw() is dereferenced
// directly.
Crypto::PrivateKey key(const char* raw) { return *Crypto::PrivateKey::fromRaw(hex(raw)); }

}  // namespace

TEST(KnownAnswer, HkdfRfc5869CaseOne) {
    // 42 bytes are more than one 32-byte SHA-256 block, so the expand step has to run twice and
    // cut the second block to 10 bytes.
    Bytes okm =
        Crypto::hkdfSha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), text(hex("f0f1f2f3f4f5f6f7f8f9")), 42);
    EXPECT_EQ(Crypto::hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(KnownAnswer, AesGcmNistCaseFifteen) {
    // A 32-byte key selects AES-256. The 64 bytes of data are four full blocks, and there is no
    // additional authenticated data.
    Crypto::AesGcm cipher(hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
    Crypto::AesGcm::Nonce nonce;
    Bytes iv = hex("cafebabefacedbaddecaf888");
    std::copy(iv.begin(), iv.end(), nonce.begin());
    Bytes data =
        hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    std::array<uint8_t, 16> tag{};
    // seal() replaces the plaintext in `data` with the ciphertext and writes the tag separately,
    // so both can be compared with the vector.
    cipher.seal(nonce, data, tag);
    EXPECT_EQ(Crypto::hex(data),
              "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
              "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad");
    EXPECT_EQ(Crypto::hex(tag), "b094dac5d93471bdec1a502270e3cc6c");
    // Decrypts in place again; the first four bytes of the original plaintext come back.
    cipher.open(nonce, data, tag);
    EXPECT_EQ(Crypto::hex(data).substr(0, 8), "d9313225");
    tag[0] ^= 1;
    EXPECT_THROW(cipher.open(nonce, data, tag), Crypto::Error);
}

TEST(KnownAnswer, EcdhNistCavsCountZero) {
    Crypto::PublicKey peer =
        Crypto::PublicKey::fromX963(hex("04700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287"
                                        "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac"));
    // The expected value is the X coordinate of the shared point as it is. agree() must not hash
    // it, because key derivation is left to HKDF.
    EXPECT_EQ(Crypto::hex(key(cavsKey).agree(peer)),
              "46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b");
}

TEST(KnownAnswer, EcdsaRfc6979P256Sha256) {
    // Ties the private scalar to its public point, so the signature checks below use a matching
    // pair.
    EXPECT_EQ(Crypto::hex(key(rfcKey).publicX963()), rfcPoint);
    Crypto::PublicKey point = Crypto::PublicKey::fromX963(hex(rfcPoint));
    Bytes sample(std::string_view("sample").begin(), std::string_view("sample").end());
    // The RFC's (r, s) for "sample", DER-encoded.
    Bytes signature =
        hex("3046022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
            "022100f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
    EXPECT_TRUE(point.verify(sample, signature));
    // Our own signature is verified rather than compared with the RFC's bytes, so the test holds
    // even if sign() picks a random nonce.
    EXPECT_TRUE(point.verify(sample, key(rfcKey).sign(sample)));
    // Five bytes of DER framing come before r, so this turns the sixth byte of r from 0xb6 into
    // 0xb7. The encoding stays well formed, and verify() must return false for the value alone.
    signature[10] ^= 1;
    EXPECT_FALSE(point.verify(sample, signature));
}

// Sender ephemeral: the RFC 6979 key; receiver ephemeral: the CAVS key. The
// expected code and frames were computed with another implementation.
TEST(KnownAnswer, FixedHandshakeGivesFixedCodeAndFrames) {
    // What goes on the wire first: 5 bytes of prefix and version plus the 65-byte point, 70 in
    // all.
    const Bytes senderHello = [] {
        Bytes out{'Z', 'I', 'N', 'T', 1};
        Bytes point = hex(rfcPoint);
        out.insert(out.end(), point.begin(), point.end());
        return out;
    }();
    const Bytes receiverHello = [] {
        Bytes out{'Z', 'I', 'N', 'T', 1};
        Bytes point = key(cavsKey).publicX963();
        out.insert(out.end(), point.begin(), point.end());
        return out;
    }();
    // Skips the 5-byte prefix and pins the public point derived from the CAVS key, so a wrong
    // derivation shows up here and not only as a wrong code.
    EXPECT_EQ(Crypto::hex(ByteView(receiverHello).subspan(5)),
              "04ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230"
              "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141");
    // The header 0x00000011 is 17: one encrypted type byte and a 16-byte tag. The two frames use
    // the same nonce, but each direction has its own key.
    const Bytes doneFrame = hex("00000011bd71727cf65fbf95d47589e88ef4348367");    // sender's frame 0: done
    const Bytes rejectFrame = hex("0000001108703773c93cceb3a23c543b3f83af7b7d");  // receiver's frame 0: reject

    {  // Our sender against a scripted receiver.
        auto [ours, theirs] = memoryStreamPair();
        auto channel = std::async(std::launch::async, [ours = ours] {
            // Passing the ephemeral key in makes the code and the frames repeatable. The
            // constructor waits for the peer's hello, so it runs in a task while the test answers.
            auto built = std::make_unique<Channel>(ours, Channel::Role::sender, key(rfcKey));
            built->send(Frame::done);
            return built;
        });
        EXPECT_EQ(theirs->read(70), senderHello);
        theirs->write(receiverHello);
        // Waits for the handshake and for the send after it, so the done frame is already on the
        // stream.
        std::unique_ptr<Channel> sender = channel.get();
        EXPECT_EQ(sender->code(), "5736");
        EXPECT_EQ(theirs->read(21), doneFrame);
        theirs->write(rejectFrame);
        EXPECT_EQ(sender->receive().frame, Frame::reject);
    }
    {  // Our receiver against a scripted sender.
        auto [ours, theirs] = memoryStreamPair();
        // Hello and first frame are both written beforehand, so the receiver needs no second
        // thread. The handshake must take exactly 70 bytes, or the frame behind it would be
        // damaged.
        theirs->write(senderHello);
        theirs->write(doneFrame);
        Channel receiver(ours, Channel::Role::receiver, key(cavsKey));
        EXPECT_EQ(receiver.code(), "5736");
        EXPECT_EQ(theirs->read(70), receiverHello);
        EXPECT_EQ(receiver.receive().frame, Frame::done);
        receiver.send(Frame::reject);
        EXPECT_EQ(theirs->read(21), rejectFrame);
    }
}
