/*
 * Worker threads take tasks in order of arrival from one queue; the queue, the stop flag and the
 * running count share one mutex, which is released while a task runs. Closing empties the queue
 * under that mutex, so each thread ends its current task, finds nothing more and returns.
 */
#include "hub/WorkPool.h"

namespace Hub {

WorkPool::WorkPool(size_t threads, size_t maxWaiting) : maxWaiting_(maxWaiting) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() { close(); }

void WorkPool::close() {
    // Holds the unrun tasks until the function ends, so their destructors run without the mutex
    // and after the joins.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    ready_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

bool WorkPool::offer(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.size() >= maxWaiting_) return false;
        queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
}

bool WorkPool::closed() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

size_t WorkPool::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

size_t WorkPool::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void WorkPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        task();
        lock.lock();
        --running_;
    }
}

}  // namespace Hub
