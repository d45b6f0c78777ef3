#pragma once
#include <cstdint>
#include <string>

#include "platform/Crypto.h"
#include "wire/ByteStream.h"
#include "wire/FrameBuffers.h"
#include "wire/Identity.h"
#include "wire/Json.h"

// What two devices say to each other after the handshake; the byte is the
// first plaintext byte of every frame.
enum class Frame : uint8_t {
    offer = 1,
    accept = 2,
    reject = 3,
    data = 4,
    end = 5,
    done = 6,
    ack = 8,
    who = 9,
    me = 10,
};

// Fixed labels shared by every Quorvel build: changing one breaks the wire.
namespace Labels {
inline constexpr std::string_view senderToReceiver = "zint s2r";
inline constexpr std::string_view receiverToSender = "zint r2s";
inline constexpr std::string_view code = "zint code";
inline constexpr std::string_view senderProof = "zint sender";
inline constexpr std::string_view receiverProof = "zint receiver";
}  // namespace Labels

// One received frame. The payload is a view into the frame's own buffer, so
// a data frame reaches the file without another copy; a large buffer goes
// back to be filled by a later frame.
class Message {
public:
    Message(Frame frame, Bytes plaintext) : frame(frame), plaintext_(std::move(plaintext)) {}
    ~Message() { FrameBuffers::give(std::move(plaintext_)); }
    Message(Message&&) = default;
    Message& operator=(Message&&) = default;
    Frame frame;
    ByteView payload() const { return ByteView(plaintext_).subspan(1); }

private:
    Bytes plaintext_;  // the type byte, then the payload
};

// The secure channel over one connection: an ephemeral P-256 agreement, a key
// per direction, counter nonces and the four-digit code. Used by one thread;
// it never closes its stream.
class Channel {
public:
    static constexpr uint32_t minFrameLength = 17;
    static constexpr uint32_t maxFrameLength = static_cast<uint32_t>(maxChunk) + 64;
    static constexpr size_t queueLimit = 256 << 10;
    // A device's name as it is shown, in characters: whatever a peer sends is
    // cut there, in its identity block as in its announcements.
    static constexpr size_t nameCharacters = 60;

    // The end that sends the files speaks first and derives its keys and its
    // proof from the sender's labels; the other end answers as the receiver.
    enum class Role { sender, receiver };

    // Performs the whole handshake, blocking on the stream.
    Channel(StreamPtr stream, Role role);
    // The same with a given ephemeral key instead of a fresh one: only for
    // known-answer tests of the whole handshake.
    Channel(StreamPtr stream, Role role, const Crypto::PrivateKey& ephemeral);

    const std::string& code() const { return code_; }
    ByteStream& stream() const { return *stream_; }

    // Seals the frame and writes it, after any queued ones.
    void send(Frame frame, ByteView payload = {});
    // Seals the frame to leave with the next write: the frames of many small
    // files go out together. Written once `queueLimit` bytes are waiting, at
    // the next send or flush, and before a receive.
    void queue(Frame frame, ByteView payload = {});
    void flush();
    // A bulk frame built in place: its payload of `payloadSize` bytes already
    // sits in `buffer` at `start + frameHead`, with `frameTail` bytes of room
    // after it. Sealed there and written after any queued frames, with no
    // copy; returns a buffer to fill next (see ByteStream::hand).
    static constexpr size_t frameHead = 5;
    static constexpr size_t frameTail = 16;
    Bytes sendBuilt(Frame frame, Bytes&& buffer, size_t start, size_t payloadSize);
    Message receive();

    // This end's identity block, signed over the proof of its own role.
    Json from(const Identity& identity) const;
    // The other end's identity block (nullptr when absent), checked against
    // the proof of the other role; throws "Устройство не подтвердило себя".
    Peer verify(const Json* block) const;

    // Four decimal digits from the first two bytes of the code key.
    static std::string codeFrom(ByteView codeKey);

private:
    struct Keys;
    Channel(StreamPtr stream, Role role, Keys keys);
    static Keys handshake(ByteStream& stream, Role role, const Crypto::PrivateKey& ephemeral);
    Bytes proof(Role role) const;
    void seal(Frame frame, ByteView payload);
    // Seals the frame at `at`: its payload already follows the header's place.
    void sealAt(uint8_t* at, Frame frame, size_t payloadSize);

    StreamPtr stream_;
    Bytes queued_;  // sealed frames not yet written
    Role role_;
    Bytes transcript_;
    Crypto::AesGcm sendCipher_;
    Crypto::AesGcm receiveCipher_;
    uint64_t sent_ = 0;
    uint64_t received_ = 0;
    std::string code_;
};
