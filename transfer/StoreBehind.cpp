/*
 * Runs a store function on helper threads while one caller keeps adding files and collecting
 * results. A file sits in queue_ until a helper takes it and in jobs_ until collect hands it back,
 * so results keep the order of put whichever store finishes first. One mutex guards both deques,
 * and a helper lets go of it only while it runs the store.
 */
#include "transfer/StoreBehind.h"

namespace Transfer {

StoreBehind::StoreBehind(Store store) : store_(std::move(store)) {
    helpers_.fill([this] { work(); });
}

StoreBehind::~StoreBehind() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();  // not started: nothing of them is written
    }
    work_.notify_all();
    helpers_.join();
}

void StoreBehind::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        // The job stays in jobs_ as well; the shared pointer keeps it alive for both sides.
        std::shared_ptr<Job> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            job->stored.where = store_(job->stored.index, job->stored.message->payload().subspan(4));
        } catch (...) {
            // An exception leaving a thread would end the program, so it travels with the result
            // to whoever collects it.
            job->stored.failure = std::current_exception();
        }
        lock.lock();
        job->done = true;
        // The caller only ever waits for the oldest file.
        if (jobs_.front() == job) finished_.notify_all();
    }
}

void StoreBehind::put(std::size_t index, Message message) {
    auto job = std::make_shared<Job>();
    job->stored.index = index;
    job->stored.message = std::make_shared<Message>(std::move(message));
    job->bytes = job->stored.message->payload().size();
    std::unique_lock lock(mutex_);
    auto room = [&] {
        return jobs_.empty() || jobs_.front()->done ||
               (jobs_.size() < pending && heldBytes_ + job->bytes <= pendingBytes);
    };
    if (!room()) {
        // Fewer than eight queued files may have woken no helper yet; waiting without this could
        // then last forever.
        wakeForQueued();
        finished_.wait(lock, room);
    }
    heldBytes_ += job->bytes;
    jobs_.push_back(job);
    queue_.push_back(std::move(job));
    // A helper that is awake takes the next file itself; one more is woken
    // each time the files waiting for a helper grow by a hand-over.
    if (queue_.size() % handOverAt == 0) work_.notify_one();
}

void StoreBehind::handOver() {
    std::lock_guard lock(mutex_);
    wakeForQueued();
}

void StoreBehind::wakeForQueued() {
    if (!queue_.empty()) work_.notify_all();
}

std::vector<StoreBehind::Stored> StoreBehind::collect(Wait wait) {
    std::vector<Stored> out;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty()) return out;
        if (!jobs_.front()->done) {
            if (wait == Wait::no) return out;
            wakeForQueued();
            finished_.wait(lock, [&] { return jobs_.front()->done; });
        }
        // Frees the file's share of the byte limit that put checks.
        heldBytes_ -= jobs_.front()->bytes;
        out.push_back(std::move(jobs_.front()->stored));
        jobs_.pop_front();
    }
}

}  // namespace Transfer
