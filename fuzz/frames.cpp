// The frame reader and decryption path: whatever bytes follow the handshake,
// the receiving channel either yields well-formed frames or throws.
#include <cstdint>
#include <future>

#include "Fixed.h"
#include "support/MemoryStream.h"
#include "wire/Channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto [ours, theirs] = memoryStreamPair(maxChunk, (2 << 20) + size);
    auto sender = std::async(std::launch::async,
                             [theirs = theirs] { return Channel(theirs, Channel::Role::sender, Fixed::key(7)); });
    Channel receiver(ours, Channel::Role::receiver, Fixed::key(9));
    Channel peer = sender.get();
    // Half the inputs are sealed by the real sender (the decrypted path),
    // half go on the wire raw (the length and tag checks).
    if (size > 0 && data[0] % 2 == 0) {
        peer.send(static_cast<Frame>(size > 1 ? data[1] : 0), ByteView(data, size).subspan(std::min<size_t>(size, 2)));
    } else {
        theirs->write(ByteView(data, size));
    }
    theirs->close();
    try {
        for (;;) {
            Message message = receiver.receive();
            if (message.payload().size() > Channel::maxFrameLength) std::abort();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
