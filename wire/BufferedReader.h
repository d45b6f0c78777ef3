#pragma once
// Reads a stream in large pieces and hands them out in the small reads a
// channel makes (a 4-byte header, then a body): a batch of small files then
// costs a system call per many frames instead of two per frame. Reads larger
// than the buffer go straight to the stream once the buffered bytes are
// used, so bulk data is not copied twice. On a stream that cannot read in
// pieces every read passes straight through. After a large body the next
// read (the following frame's header) takes only what it asks for, so that
// a following large body is not half in the buffer, to be copied out of it.
#include "wire/ByteStream.h"

class BufferedReader : public ByteStream {
public:
    static constexpr size_t capacity = 256 << 10;

    explicit BufferedReader(StreamPtr inner) : inner_(std::move(inner)) {}
    Bytes read(size_t count) override;
    size_t readSome(std::span<uint8_t> out) override;
    void write(ByteView bytes) override { inner_->write(bytes); }
    void close() override { inner_->close(); }
    std::int64_t chunk() const override { return inner_->chunk(); }

private:
    size_t buffered() const { return end_ - start_; }
    // At most `most` bytes; false when the stream cannot read in pieces.
    bool fill(size_t most);

    StreamPtr inner_;
    Bytes buffer_;
    size_t start_ = 0;
    size_t end_ = 0;
    bool passThrough_ = false;
    bool exactNext_ = false;  // the last read went straight to the stream
};
