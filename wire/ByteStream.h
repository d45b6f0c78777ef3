#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "wire/Bytes.h"

// A blocking, ordered, reliable byte stream: every link (TCP, RFCOMM, a
// forwarded cable port) looks like this to the channel and transfer code.
// read and write belong to one thread at a time; close may come from any
// thread at any moment and makes blocked calls fail promptly.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Exactly `count` bytes, or a thrown error; read(0) touches nothing.
    virtual Bytes read(size_t count) = 0;
    // What has arrived, at least one byte and at most out.size(), waiting
    // only for the first; 0 from a stream that cannot read in pieces (its
    // readers use read instead).
    virtual size_t readSome(std::span<uint8_t> out) {
        (void)out;
        return 0;
    }
    // Fills `out` exactly. All of it is known to be on its way, so a stream
    // may wait for it in large pieces rather than wake for every packet.
    virtual void readInto(std::span<uint8_t> out) {
        size_t filled = 0;
        while (filled < out.size()) {
            size_t got = readSome(out.subspan(filled));
            if (got == 0) {
                Bytes rest = read(out.size() - filled);
                std::copy(rest.begin(), rest.end(), out.begin() + static_cast<std::ptrdiff_t>(filled));
                return;
            }
            filled += got;
        }
    }
    // Returns once every byte has been handed to the transport.
    virtual void write(ByteView bytes) = 0;
    // Writes `bytes`, which lie inside `owner`, and hands back a buffer the
    // caller may fill again: `owner` itself once written, or one an earlier
    // call handed over (a stream that writes behind keeps `owner` until its
    // write is done). Bulk frames travel this way without being copied.
    virtual Bytes hand(Bytes&& owner, ByteView bytes) {
        write(bytes);
        return std::move(owner);
    }
    // Idempotent; after it every read and write fails.
    virtual void close() = 0;
    // Whether the other end is known to have gone (it closed its side, or
    // the link failed), looked at without waiting. A link that cannot tell
    // says false.
    virtual bool hungUp() const { return false; }
    // The largest payload the sender puts into one data frame on this link.
    virtual std::int64_t chunk() const = 0;
};

using StreamPtr = std::shared_ptr<ByteStream>;
