/*
 * Once started, a helper thread queues each header and each body as a separate piece, and read
 * takes them out in the same order. The queue, the stop flag and the kept failure share one mutex
 * and one condition variable.
 */
#include "transfer/FrameReadAhead.h"

#include <stdexcept>

namespace {
// Two frames, each a header and a body.
constexpr size_t maxPieces = 4;
}  // namespace

void FrameReadAhead::start() {
    if (!reader_.joinable()) reader_ = std::thread([this] { readFrames(); });
}

FrameReadAhead::~FrameReadAhead() {
    if (!reader_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Two waits may hold the helper: the notify ends the one in push, the close the one on the
    // link. Joining before both could hang.
    changed_.notify_all();
    inner_->close();
    reader_.join();
}

void FrameReadAhead::readFrames() {
    try {
        for (;;) {
            Bytes header = inner_->read(4);
            const uint32_t length = uint32BE(header, 0);
            if (!push(std::move(header))) return;
            // A length the channel refuses ends the frames: it reads no body.
            if (length > maxBody_) return;
            if (!push(inner_->read(length))) return;
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
        changed_.notify_all();
    }
}

bool FrameReadAhead::push(Bytes piece) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || pieces_.size() < maxPieces; });
    if (stopping_) return false;
    pieces_.push_back(std::move(piece));
    changed_.notify_all();
    return true;
}

Bytes FrameReadAhead::read(size_t count) {
    if (count == 0) return {};
    if (!reader_.joinable()) return inner_->read(count);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !pieces_.empty() || failure_; });
    // A failure waits its turn: pieces that arrived before it are handed out first. It stays set,
    // so later reads throw it again.
    if (pieces_.empty()) std::rethrow_exception(failure_);
    if (pieces_.front().size() != count) throw std::logic_error("read does not follow the frame layout");
    Bytes piece = std::move(pieces_.front());
    pieces_.pop_front();
    changed_.notify_all();
    return piece;
}
