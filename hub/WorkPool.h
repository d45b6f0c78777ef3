#pragma once
// A fixed set of threads fed from a bounded queue. A full queue refuses new
// work at once, so that the caller can answer "busy" instead of piling up.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Hub {

class WorkPool {
public:
    WorkPool(size_t threads, size_t maxWaiting);
    // As close.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Lets the running tasks finish and throws away the waiting ones, unrun;
    // from then on every offer is refused.
    void close();

    // False, and `task` dropped, when maxWaiting tasks are already waiting or
    // the pool is closed.
    bool offer(std::function<void()> task);
    bool closed() const;
    // Tasks waiting for a thread, and tasks running.
    size_t waiting() const;
    size_t running() const;

private:
    void work();

    const size_t maxWaiting_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace Hub
