#pragma once
#include "transfer/Helper.h"

#include "wire/ByteStream.h"

// A stream whose write returns as soon as the bytes are copied (or, through
// hand, taken over with their buffer), while a helper thread hands them to the
// link: the sender seals the next frame while the
// previous one is still going out. One write is in flight at a time; its
// failure surfaces at the next call. Reads wait for it first, so a reply is
// never awaited before the frame that asks for it has left.
class WriteBehind : public ByteStream {
public:
    explicit WriteBehind(StreamPtr inner) : inner_(std::move(inner)) {}
    Bytes read(size_t count) override;
    void write(ByteView bytes) override;
    Bytes hand(Bytes&& owner, ByteView bytes) override;
    void close() override { inner_->close(); }
    std::int64_t chunk() const override { return inner_->chunk(); }
    // Waits until everything written so far has reached the link.
    void settle();

private:
    StreamPtr inner_;
    Bytes spare_;  // reused so a steady stream of frames allocates nothing
    Bytes outgoing_;
    ByteView outgoingView_;  // what of outgoing_ the running write sends
    Helper helper_;          // last: its running write uses the buffers above
};
