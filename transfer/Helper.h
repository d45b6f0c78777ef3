#pragma once
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

// One helper thread that runs one job at a time beside its owner, started on
// first use: a steady stream of chunks costs no thread per chunk. Where the
// system refuses the thread, each job runs on the caller's thread instead.
class Helper {
public:
    Helper() = default;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    // Waits for a running job (its failure is dropped), then ends the thread.
    ~Helper();

    // Hands over a job; the previous one must have been awaited.
    void run(std::function<void()> job);
    // Waits for the job handed over last, if any, and rethrows its failure.
    void await();
    bool pending() const { return pending_; }

private:
    void loop();
    void runInPlace(std::function<void()> job);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;
    std::exception_ptr failure_;
    bool pending_ = false;  // a job was handed over and not yet awaited
    bool finished_ = true;  // the last job has run
    bool stopping_ = false;
    std::thread thread_;
};
