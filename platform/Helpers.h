#pragma once
// A few helper threads working beside their owner, joined before it goes.
// Reading small files ahead, storing them behind and stat'ing a selection all
// wait on the kernel item by item; a handful of threads keeps it busy, more
// only crowd the disk and the process's thread limit.
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

class Helpers {
public:
    // Helpers one owner may run at once: with a few transfers side by side
    // the process still holds only a few dozen threads.
    static constexpr std::size_t most = 4;

    Helpers() = default;
    // Joins every helper: the owner must first have told them to stop.
    ~Helpers() { join(); }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    // Starts `work` on one more helper. False when `most` already run or the
    // system refuses a thread (a process, user or cgroup limit): the owner
    // then does the work itself or with fewer helpers, and nothing fails.
    bool start(std::function<void()> work);
    // Starts helpers running `work` until `most` run or one is refused;
    // returns how many run.
    std::size_t fill(const std::function<void()>& work);
    std::size_t count() const { return threads_.size(); }
    // Waits for every helper's work to return.
    void join();

private:
    std::vector<std::thread> threads_;
};
