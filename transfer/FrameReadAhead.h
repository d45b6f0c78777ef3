#pragma once
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "wire/ByteStream.h"

// A stream that reads the next frame off the link on a helper thread while
// the receiver decrypts and stores the current one. It knows only the frame
// layout (a 4-byte big-endian length, then that many bytes), reads at most
// two frames ahead and hands each piece over without copying. Serves exactly
// the reads a Channel makes: a header, then its body. Until `start` every
// read goes straight to the link, as the handshake needs.
class FrameReadAhead : public ByteStream {
public:
    FrameReadAhead(StreamPtr inner, uint32_t maxBody) : inner_(std::move(inner)), maxBody_(maxBody) {}
    // Closes the link: the helper is blocked on it and must be let go.
    ~FrameReadAhead() override;
    // From here on (called at a frame boundary) frames are read ahead.
    void start();
    Bytes read(size_t count) override;
    void write(ByteView bytes) override { inner_->write(bytes); }
    void close() override { inner_->close(); }
    std::int64_t chunk() const override { return inner_->chunk(); }

private:
    void readFrames();
    bool push(Bytes piece);

    StreamPtr inner_;
    uint32_t maxBody_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Bytes> pieces_;
    std::exception_ptr failure_;
    bool stopping_ = false;
    std::thread reader_;
};
