/*
 * Ties a job's cancelled state to the stream it may be blocked on. use() and cancel() take the
 * same lock, so a stream is either refused by use() or seen and closed by cancel().
 */
#include "transfer/CancelFlag.h"

#include "wire/ZintError.h"

bool CancelFlag::cancelled() const {
    std::lock_guard guard(lock_);
    return value_;
}

void CancelFlag::use(StreamPtr stream) {
    std::lock_guard guard(lock_);
    if (value_) {
        stream->close();
        throw ZintError("Отменено");
    }
    current_ = std::move(stream);
}

void CancelFlag::cancel() {
    StreamPtr stream;
    {
        std::lock_guard guard(lock_);
        value_ = true;
        stream = current_;
    }
    if (stream) stream->close();
}

void CancelFlag::stop() {
    std::lock_guard guard(lock_);
    value_ = true;
}

void CancelFlag::release(const ByteStream* stream) {
    std::lock_guard guard(lock_);
    // Compares identity, so a late release of an old stream leaves a newer one registered.
    if (current_.get() == stream) current_.reset();
}
