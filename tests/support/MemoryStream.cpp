/*
 * Carries bytes between two in-process streams through a pair of bounded buffers, one for each
 * direction. A write goes into one Pipe and blocks while it is full; a read takes from the other
 * and blocks while it is empty. Each Pipe guards its buffer, read position and closed flags with
 * one mutex, and one condition variable serves both sides. Closing sets a flag and wakes the
 * waiters, which then look at the state again.
 */
#include "support/MemoryStream.h"

#include <algorithm>
#include <cstring>

#include "wire/ZintError.h"

// Returns once all bytes are buffered, not once they are read. Input larger than the capacity goes
// in by pieces: with room for 4, ten bytes can pass as 4, 4 and 2 while the reader drains them.
void MemoryStream::Pipe::put(ByteView bytes) {
    std::unique_lock lock(mutex_);
    size_t done = 0;
    while (done < bytes.size()) {
        changed_.wait(lock, [&] { return writerClosed_ || readerClosed_ || buffer_.size() - head_ < capacity_; });
        if (writerClosed_ || readerClosed_) throw ZintError("Связь прервалась");
        if (head_ > 0 && head_ == buffer_.size()) {
            buffer_.clear();
            head_ = 0;
        }
        // The wait ended with neither side closed, so there is room for at least one byte and each
        // round makes progress.
        size_t room = capacity_ - (buffer_.size() - head_);
        size_t count = std::min(room, bytes.size() - done);
        buffer_.insert(buffer_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done),
                       bytes.begin() + static_cast<std::ptrdiff_t>(done + count));
        done += count;
        transferred_ += count;
        changed_.notify_all();
    }
}

void MemoryStream::Pipe::take(uint8_t* out, size_t count) {
    std::unique_lock lock(mutex_);
    size_t done = 0;
    while (done < count) {
        changed_.wait(lock, [&] { return readerClosed_ || writerClosed_ || head_ < buffer_.size(); });
        // A closed reader fails even with bytes left. A closed writer fails the call only when the
        // buffer has run dry, so bytes sent before the close still arrive.
        if (readerClosed_ || head_ == buffer_.size()) throw ZintError("Связь прервалась");
        size_t n = std::min(count - done, buffer_.size() - head_);
        std::memcpy(out + done, buffer_.data() + head_, n);
        head_ += n;
        done += n;
        // Read bytes are dropped only once they exceed half the buffer, so each move copies fewer
        // bytes than were read. With 100 buffered, a head of 40 stays, while at 60 the remaining
        // 40 move to the front.
        if (head_ > buffer_.size() / 2) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        // Readers and writers wait on the same condition, so waking just one could pick the wrong
        // side.
        changed_.notify_all();
    }
}

void MemoryStream::Pipe::closeWriter() {
    std::lock_guard lock(mutex_);
    writerClosed_ = true;
    changed_.notify_all();
}

void MemoryStream::Pipe::closeReader() {
    std::lock_guard lock(mutex_);
    readerClosed_ = true;
    changed_.notify_all();
}

size_t MemoryStream::Pipe::transferred() const {
    std::lock_guard lock(mutex_);
    return transferred_;
}

Bytes MemoryStream::read(size_t count) {
    Bytes out(count);
    if (count > 0) in_->take(out.data(), count);
    return out;
}

void MemoryStream::write(ByteView bytes) { out_->put(bytes); }

// This end's input is the peer's output, so closing its reader also makes the peer's writes fail.
void MemoryStream::close() {
    in_->closeReader();
    out_->closeWriter();
}

std::pair<std::shared_ptr<MemoryStream>, std::shared_ptr<MemoryStream>> memoryStreamPair(std::int64_t chunk,
                                                                                         size_t capacity) {
    // The two pipes are handed over crosswise: the first stream writes into forward, which the
    // second one reads.
    auto forward = std::make_shared<MemoryStream::Pipe>(capacity);
    auto backward = std::make_shared<MemoryStream::Pipe>(capacity);
    return {std::make_shared<MemoryStream>(backward, forward, chunk),
            std::make_shared<MemoryStream>(forward, backward, chunk)};
}
