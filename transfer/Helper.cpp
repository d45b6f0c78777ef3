/*
 * Runs jobs handed over by one owner, who calls run and then await before the next run. The job,
 * its failure and the finished flag pass between the threads under mutex_, while pending_ belongs
 * to the owner alone.
 */
#include "transfer/Helper.h"

#include <system_error>

Helper::~Helper() {
    if (!thread_.joinable()) return;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return finished_; });
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void Helper::run(std::function<void()> job) {
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
            // No thread to be had: the job runs here and now, and await
            // reports it as if it had run beside.
            runInPlace(std::move(job));
            return;
        }
    }
    {
        std::lock_guard lock(mutex_);
        job_ = std::move(job);
        // Cleared before the thread is woken; otherwise await could return on the previous job's
        // result.
        finished_ = false;
        pending_ = true;
    }
    changed_.notify_all();
}

// finished_ stays true here, so await does not block and only rethrows what the job threw.
void Helper::runInPlace(std::function<void()> job) {
    pending_ = true;
    try {
        job();
    } catch (...) {
        failure_ = std::current_exception();
    }
}

void Helper::await() {
    if (!pending_) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_; });
    pending_ = false;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void Helper::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || job_; });
        if (stopping_) return;
        // Empties job_ as well, or the next wait would run the same job again.
        std::function<void()> job = std::exchange(job_, nullptr);
        lock.unlock();
        std::exception_ptr failure;
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        failure_ = failure;
        finished_ = true;
        changed_.notify_all();
    }
}
