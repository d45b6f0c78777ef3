#pragma once
// The jobs under way, newest first, the hold that keeps the computer awake
// while there is any, and the watch on their links: whether one went quiet
// is looked at every tick while jobs run, whether or not the Engine started
// (a program that only sends never starts its tick). Main thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/Job.h"
#include "platform/KeepAwake.h"
#include "platform/MainQueue.h"

class Running {
public:
    Running() = default;
    // Stops the watch.
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // Called on the main loop when a job's link went quiet, or spoke again.
    void onQuiet(std::function<void()> changed) { quiet_ = std::move(changed); }

    // Lists a job as under way, first, keeps the computer awake once it has
    // run `Limits::keepAwakeAfter`, and watches its link.
    void add(std::shared_ptr<Job> job);
    // Takes a job off the list; the last one lets the computer sleep again
    // and frees the frame buffers kept for the next frames.
    void remove(const std::shared_ptr<Job>& job);
    std::shared_ptr<Job> find(const std::string& id) const;
    // Cancels every job, now and at its next safe point (the Engine going).
    void cancelAll() const;

    bool empty() const { return jobs_.empty(); }
    auto begin() const { return jobs_.begin(); }
    auto end() const { return jobs_.end(); }

private:
    void watch();

    std::vector<std::shared_ptr<Job>> jobs_;
    std::unique_ptr<KeepAwake> awake_;
    std::function<void()> quiet_;
    MainQueue::TimerId watch_ = 0;
};
