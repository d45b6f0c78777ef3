#pragma once
// The jobs under way, newest first, and the hold that keeps the computer
// awake while there is any. Main thread.
#include <memory>
#include <string>
#include <vector>

#include "engine/Job.h"
#include "platform/KeepAwake.h"

class Running {
public:
    // Lists a job as under way, first, and keeps the computer awake.
    void add(std::shared_ptr<Job> job);
    // Takes a job off the list; the last one lets the computer sleep again.
    void remove(const std::shared_ptr<Job>& job);
    std::shared_ptr<Job> find(const std::string& id) const;
    // Cancels every job, now and at its next safe point (the Engine going).
    void cancelAll() const;

    bool empty() const { return jobs_.empty(); }
    auto begin() const { return jobs_.begin(); }
    auto end() const { return jobs_.end(); }

private:
    std::vector<std::shared_ptr<Job>> jobs_;
    std::unique_ptr<KeepAwake> awake_;
};
