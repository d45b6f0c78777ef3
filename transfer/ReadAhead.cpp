/*
 * Helper threads claim numbered batches in order, read them with the mutex released and publish
 * the results in claimed_, from which take moves a whole batch into held_ and serves its items one
 * by one. When take advances, it drops older batches and raises taken_, which lets the helpers
 * claim further ones. Calls to take belong on one thread, since current_ and held_ are used
 * outside the mutex.
 */
#include "transfer/ReadAhead.h"

#include <algorithm>

namespace Transfer {

ReadAhead::ReadAhead(std::size_t first, std::size_t count, std::function<bool(std::size_t)> wanted,
                     std::function<Bytes(std::size_t)> read)
    : first_(first), count_(count), wanted_(std::move(wanted)), read_(std::move(read)) {
    // A system short of threads gets fewer helpers, or none: take then
    // answers nothing and the caller reads every item itself.
    helpers_.fill([this] { work(); });
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a helper between testing the condition and going to sleep
        // cannot miss the wake-up.
        stopping_ = true;
    }
    room_.notify_all();
    helpers_.join();
}

ReadAhead::Results ReadAhead::readBatch(std::size_t number) const {
    const std::size_t start = first_ + number * batch;
    Results results(std::min(batch, count_ - start));
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!wanted_(start + i)) continue;
        Result& result = results[i].emplace();
        try {
            result.bytes = read_(start + i);
        } catch (...) {
            // Kept with its item, so take throws it for that item alone and the rest of the batch
            // stays usable.
            result.failure = std::current_exception();
        }
    }
    return results;
}

void ReadAhead::work() {
    // Rounds up: 40 items from 0 make 3 batches, the last of 8. The comparison keeps the unsigned
    // subtraction from wrapping.
    const std::size_t batches = count_ > first_ ? (count_ - first_ + batch - 1) / batch : 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        room_.wait(lock, [&] { return stopping_ || (next_ < batches && next_ < taken_ + window); });
        if (stopping_) return;
        const std::size_t number = next_++;
        // The empty entry, made before unlocking, tells take that this batch is being read and is
        // worth waiting for.
        claimed_[number];
        lock.unlock();
        Results results = readBatch(number);
        lock.lock();
        // A batch the sender went past meanwhile is no longer waited for.
        if (auto found = claimed_.find(number); found != claimed_.end()) found->second = std::move(results);
        if (awaited_ == number) ready_.notify_one();
    }
}

std::optional<Bytes> ReadAhead::take(std::size_t index) {
    if (index < first_ || index >= count_) return std::nullopt;
    const std::size_t number = (index - first_) / batch;
    if (current_ != number) {
        std::unique_lock lock(mutex_);
        if (number > taken_) {
            taken_ = number;
            claimed_.erase(claimed_.begin(), claimed_.lower_bound(number));
            room_.notify_all();
        }
        current_ = number;
        held_.clear();
        auto found = claimed_.find(number);
        if (found == claimed_.end()) {
            // Not reached by the helpers yet: they skip it, the caller reads it.
            next_ = std::max(next_, number + 1);
            return std::nullopt;
        }
        awaited_ = number;
        ready_.wait(lock, [&] { return found->second.has_value(); });
        awaited_.reset();
        held_ = std::move(*found->second);
        claimed_.erase(found);
    }
    const std::size_t at = index - first_ - number * batch;
    if (at >= held_.size() || !held_[at]) return std::nullopt;
    Result result = std::move(*held_[at]);
    held_[at].reset();
    if (result.failure) std::rethrow_exception(result.failure);
    return std::move(result.bytes);
}

}  // namespace Transfer
