/*
 * Turns a byte stream into an encrypted, ordered exchange of frames between two roles. The
 * constructor runs handshake, which swaps ephemeral public keys and derives one key per direction
 * plus the code. Outgoing frames pass through sealAt, either appended to queued_ or built in the
 * caller's buffer, and receive opens them at the other end. No counter travels with a frame: sent_
 * and the peer's received_ must advance in step, so frames have to be written in the order they
 * were sealed. from and verify then tie the identity keys to this handshake by signing its
 * transcript.
 */
#include "wire/Channel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/Unicode.h"
#include "wire/ZintError.h"

namespace {

constexpr uint8_t prefix[5] = {'Z', 'I', 'N', 'T', 0x01};
constexpr size_t pointSize = 65;
constexpr size_t keySize = 32;

Crypto::AesGcm::Nonce nonce(uint64_t counter) {
    Crypto::AesGcm::Nonce out{};
    // The counter fills bytes 4 to 11, most significant first, and the first 4 stay zero; counter
    // 258 ends in 01 02.
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    return out;
}

Bytes concat(ByteView first, ByteView second) {
    Bytes out(first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

void checkPrefix(ByteStream& stream) {
    Bytes got = stream.read(sizeof prefix);
    if (!std::equal(got.begin(), got.end(), std::begin(prefix))) throw ZintError("На том конце не Zint");
}

[[noreturn]] void unconfirmed() { throw ZintError("Устройство не подтвердило себя"); }

Bytes decodedField(const Json& block, std::string_view key) {
    auto decoded = Crypto::fromBase64(stringAt(block, key).value_or(""));
    if (!decoded) unconfirmed();
    return *decoded;
}

}  // namespace

struct Channel::Keys {
    Bytes transcript;
    Bytes sendKey;
    Bytes receiveKey;
    std::string code;
};

Channel::Keys Channel::handshake(ByteStream& stream, Role role, const Crypto::PrivateKey& ephemeral) {
    const bool sender = role == Role::sender;
    Bytes own = ephemeral.publicX963();
    Bytes hello = concat(prefix, own);

    Bytes theirs;
    if (sender) {
        stream.write(hello);
        checkPrefix(stream);
        theirs = stream.read(pointSize);
    } else {
        // A receiver says nothing until it knows a Zint app is talking.
        checkPrefix(stream);
        theirs = stream.read(pointSize);
        stream.write(hello);
    }

    Bytes secret = ephemeral.agree(Crypto::PublicKey::fromX963(theirs));
    Keys keys;
    // The sender's key comes first on both ends; with the own key first, the two sides would
    // derive different keys and sign different proofs.
    keys.transcript = sender ? concat(own, theirs) : concat(theirs, own);
    Bytes toReceiver = Crypto::hkdfSha256(secret, keys.transcript, Labels::senderToReceiver, keySize);
    Bytes toSender = Crypto::hkdfSha256(secret, keys.transcript, Labels::receiverToSender, keySize);
    Bytes codeKey = Crypto::hkdfSha256(secret, keys.transcript, Labels::code, keySize);
    keys.sendKey = sender ? toReceiver : toSender;
    keys.receiveKey = sender ? toSender : toReceiver;
    keys.code = codeFrom(codeKey);
    std::fill(secret.begin(), secret.end(), 0);
    std::fill(codeKey.begin(), codeKey.end(), 0);
    return keys;
}

Channel::Channel(StreamPtr stream, Role role) : Channel(stream, role, Crypto::PrivateKey::generate()) {}

// The pointer is passed as a copy because the same argument list also dereferences it, and the
// order of evaluation is unspecified.
Channel::Channel(StreamPtr stream, Role role, const Crypto::PrivateKey& ephemeral)
    : Channel(stream, role, handshake(*stream, role, ephemeral)) {}

Channel::Channel(StreamPtr stream, Role role, Keys keys)
    : stream_(std::move(stream)),
      role_(role),
      transcript_(std::move(keys.transcript)),
      sendCipher_(keys.sendKey),
      receiveCipher_(keys.receiveKey),
      code_(std::move(keys.code)) {
    std::fill(keys.sendKey.begin(), keys.sendKey.end(), 0);
    std::fill(keys.receiveKey.begin(), keys.receiveKey.end(), 0);
}

std::string Channel::codeFrom(ByteView codeKey) {
    // Hex bytes 27 15 make 10005, whose remainder 5 is printed as "0005".
    unsigned value = (unsigned{codeKey[0]} << 8 | codeKey[1]) % 10000;
    char text[8];
    std::snprintf(text, sizeof text, "%04u", value);
    return text;
}

void Channel::sealAt(uint8_t* at, Frame frame, size_t payloadSize) {
    const size_t plaintextSize = 1 + payloadSize;
    // The length counts the type byte, payload and tag but not its own 4 bytes: a 100-byte payload
    // gives 117, and the whole frame takes 121.
    writeBE(at, static_cast<uint32_t>(plaintextSize + Crypto::AesGcm::tagSize));
    at[4] = static_cast<uint8_t>(frame);
    std::span<uint8_t> body(at + 4, plaintextSize);
    std::span<uint8_t, Crypto::AesGcm::tagSize> tag(at + 4 + plaintextSize, Crypto::AesGcm::tagSize);
    // AES-GCM must not use a nonce twice under one key, so sent_ moves on with each sealed frame.
    sendCipher_.seal(nonce(sent_), body, tag);
    ++sent_;
}

void Channel::seal(Frame frame, ByteView payload) {
    // Appended at its final size, then sealed where it lies.
    const size_t at = queued_.size();
    // The position is kept as an index because this resize may move the storage.
    queued_.resize(at + frameHead + payload.size() + frameTail);
    std::copy(payload.begin(), payload.end(), queued_.begin() + static_cast<std::ptrdiff_t>(at + frameHead));
    sealAt(queued_.data() + at, frame, payload.size());
}

void Channel::send(Frame frame, ByteView payload) {
    seal(frame, payload);
    flush();
}

Bytes Channel::sendBuilt(Frame frame, Bytes&& buffer, size_t start, size_t payloadSize) {
    // Queued frames were sealed with lower counters and must reach the stream first, or the peer
    // would open them with the wrong nonces.
    flush();
    const size_t frameSize = frameHead + payloadSize + frameTail;
    if (start + frameSize > buffer.size()) throw std::logic_error("a built frame without room");
    sealAt(buffer.data() + start, frame, payloadSize);
    ByteView wire(buffer.data() + start, frameSize);
    return stream_->hand(std::move(buffer), wire);
}

void Channel::queue(Frame frame, ByteView payload) {
    seal(frame, payload);
    if (queued_.size() >= queueLimit) flush();
}

void Channel::flush() {
    if (queued_.empty()) return;
    // Cleared even when the write fails: a broken channel sends nothing more.
    Bytes out = std::move(queued_);
    queued_.clear();
    stream_->write(out);
    // The buffer is kept for the next frames, bulk ones included.
    if (out.capacity() <= maxFrameLength + queueLimit) {
        out.clear();
        queued_ = std::move(out);
    }
}

Message Channel::receive() {
    // The peer may be waiting for a queued frame before it answers; left unsent, it would keep
    // both ends blocked.
    flush();
    Bytes header = stream_->read(4);
    const uint32_t length = uint32BE(header, 0);
    // Checked before the body is read, since the length comes from the peer. The minimum of 17
    // also leaves one plaintext byte once the tag is subtracted, so body[0] below exists.
    if (length < minFrameLength || length > maxFrameLength) throw ZintError("Повреждённые данные");
    Bytes body = stream_->read(length);
    const size_t plaintextSize = length - Crypto::AesGcm::tagSize;
    std::span<uint8_t> plaintext(body.data(), plaintextSize);
    std::span<const uint8_t, Crypto::AesGcm::tagSize> tag(body.data() + plaintextSize, Crypto::AesGcm::tagSize);
    receiveCipher_.open(nonce(received_), plaintext, tag);
    ++received_;

    const uint8_t type = body[0];
    // 7 has no enumerator, so it is refused like 0 and 11; the cast below then yields only named
    // frames.
    const bool assigned = (type >= 1 && type <= 6) || type == 8 || type == 9 || type == 10;
    if (!assigned) throw ZintError("Неизвестный кадр");
    // Cuts off the tag, which would otherwise count as payload.
    body.resize(plaintextSize);
    return Message(static_cast<Frame>(type), std::move(body));
}

// The role's label in front keeps one end's signature from passing as the other's.
Bytes Channel::proof(Role role) const {
    std::string_view label = role == Role::sender ? Labels::senderProof : Labels::receiverProof;
    Bytes out(label.begin(), label.end());
    out.insert(out.end(), transcript_.begin(), transcript_.end());
    return out;
}

Json Channel::from(const Identity& identity) const {
    Bytes publicKey = identity.publicKey();
    return Json{
        {"id", Identity::id(publicKey)},
        {"name", identity.name},
        {"platform", identity.platform},
        {"key", Crypto::base64(publicKey)},
        {"sig", Crypto::base64(identity.key.sign(proof(role_)))},
    };
}

Peer Channel::verify(const Json* block) const {
    if (!block || !block->is_object()) unconfirmed();
    Bytes keyBytes = decodedField(*block, "key");
    Bytes signature = decodedField(*block, "sig");
    std::optional<Crypto::PublicKey> key;
    try {
        key = Crypto::PublicKey::fromX963(keyBytes);
    } catch (const Crypto::Error&) {
        unconfirmed();
    }
    if (!key->verify(proof(role_ == Role::sender ? Role::receiver : Role::sender), signature)) unconfirmed();
    std::string id = Identity::id(keyBytes);
    // A missing id compares unequal too; the id returned is the one computed from the verified
    // key.
    if (stringAt(*block, "id") != id) unconfirmed();
    // Hidden controls are removed first so that they do not use up the 60 characters.
    std::string name = Unicode::prefixCharacters(
        Unicode::withoutHiddenControls(stringAt(*block, "name").value_or("Устройство")), Channel::nameCharacters);
    return Peer{id, name, stringAt(*block, "platform").value_or("")};
}
