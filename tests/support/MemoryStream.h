#pragma once
// An in-memory connected pair of streams: what one end writes, the other
// reads. Both ends block. close() on either end, from any thread, behaves like
// a TCP close: that end's own calls fail at once, while the other end still
// reads what was already sent to it and then fails; every waiter wakes.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "wire/ByteStream.h"

class MemoryStream : public ByteStream {
public:
    // One direction of the pair, bounded so a fast writer waits for its reader.
    class Pipe {
    public:
        explicit Pipe(size_t capacity) : capacity_(capacity) {}
        void put(ByteView bytes);
        void take(uint8_t* out, size_t count);
        // No more bytes will come: the reader drains what is buffered, then fails.
        void closeWriter();
        // Nobody reads any more: reads and writes fail at once.
        void closeReader();
        size_t transferred() const;

    private:
        mutable std::mutex mutex_;
        std::condition_variable changed_;
        Bytes buffer_;
        size_t head_ = 0;
        size_t capacity_;
        size_t transferred_ = 0;
        bool writerClosed_ = false;
        bool readerClosed_ = false;
    };

    MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, std::int64_t chunk)
        : in_(std::move(in)), out_(std::move(out)), chunk_(chunk) {}

    Bytes read(size_t count) override;
    void write(ByteView bytes) override;
    void close() override;
    std::int64_t chunk() const override { return chunk_; }

    // Bytes this end has written so far.
    size_t written() const { return out_->transferred(); }

private:
    std::shared_ptr<Pipe> in_;
    std::shared_ptr<Pipe> out_;
    std::int64_t chunk_;
};

std::pair<std::shared_ptr<MemoryStream>, std::shared_ptr<MemoryStream>> memoryStreamPair(std::int64_t chunk = maxChunk,
                                                                                         size_t capacity = 4 << 20);
