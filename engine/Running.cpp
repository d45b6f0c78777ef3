/*
 * Ties shared resources to the job list: the first job added takes the keep-awake hold and starts
 * the watch timer, and removing the last gives both back.
 */
#include "engine/Running.h"

#include <algorithm>
#include <utility>

#include "engine/Limits.h"
#include "wire/FrameBuffers.h"

Running::~Running() { MainQueue::cancel(watch_); }

void Running::add(std::shared_ptr<Job> job) {
    jobs_.insert(jobs_.begin(), std::move(job));
    if (!awake_) awake_ = std::make_unique<KeepAwake>("Передача файлов", Limits::keepAwakeAfter);
    if (watch_ == 0) watch_ = MainQueue::every(Limits::tick, [this] { watch(); });
}

void Running::remove(const std::shared_ptr<Job>& job) {
    std::erase(jobs_, job);
    if (!jobs_.empty()) return;
    awake_.reset();
    FrameBuffers::release();
    // Zeroing the id lets the next add start a new timer.
    MainQueue::cancel(std::exchange(watch_, 0));
}

void Running::watch() {
    bool changed = false;
    // `|=` doesn't short-circuit, so each job is checked even after one has changed.
    for (const auto& job : jobs_) changed |= job->checkQuiet();
    if (changed && quiet_) quiet_();
}

std::shared_ptr<Job> Running::find(const std::string& id) const {
    for (const auto& job : jobs_)
        if (job->id == id) return job;
    return nullptr;
}

void Running::cancelAll() const {
    for (const auto& job : jobs_) {
        job->flag->cancel();
        if (job->flagNow) job->flagNow->cancel();
    }
}
