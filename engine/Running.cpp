#include "engine/Running.h"

#include <algorithm>

void Running::add(std::shared_ptr<Job> job) {
    jobs_.insert(jobs_.begin(), std::move(job));
    if (!awake_) awake_ = std::make_unique<KeepAwake>("Передача файлов");
}

void Running::remove(const std::shared_ptr<Job>& job) {
    std::erase(jobs_, job);
    if (jobs_.empty()) awake_.reset();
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
