/*
 * Tracks the offers waiting for an answer and the batches being received. An offer enters through
 * list() and leaves once, through take(), unlist() or by giving way to another; whichever comes
 * first wins, and the others find it gone. started() gives a batch its job and flag, current()
 * uses the flag to tell the newest connection from those it replaced, and end() removes both.
 */
#include "engine/Inbox.h"

#include <algorithm>

#include "engine/Core.h"
#include "engine/Fairness.h"
#include "engine/Limits.h"
#include "transfer/Transfer.h"

// Timers go first, so that no giveUp runs against a destroyed Inbox. A released offer still has
// accepted at false unless it was answered, so its thread wakes to a refusal.
Inbox::~Inbox() {
    for (MainQueue::TimerId id : timers_) MainQueue::cancel(id);
    for (const auto& pending : pending_) pending->answer.release();
    for (const auto& [batch, flag] : flags_) flag->cancel();
}

bool Inbox::list(const std::shared_ptr<Pending>& pending, std::shared_ptr<Pending>& gaveWay) {
    gaveWay.reset();
    if (pending_.size() >= Limits::maxPending) {
        // Addresses cost a host nothing more than identities do: a machine
        // holding many gets the share of one.
        auto machine = [](const Pending& entry) -> const std::string& {
            return entry.host.empty() ? entry.address : entry.host;
        };
        std::map<std::string, std::size_t> held;
        for (const auto& entry : pending_) ++held[machine(*entry)];
        // The newcomer is not counted in `held`. If one machine holds 3 places and the newcomer's
        // holds 1, the newcomer would have 2, and 3 > 2 makes the first yield; at 2 against 1 the
        // newcomer is refused.
        std::optional<std::string> yielding = Fairness::yielding(held, machine(*pending));
        if (!yielding) return false;
        auto newest = std::find_if(pending_.rbegin(), pending_.rend(),
                                   [&](const auto& entry) { return machine(*entry) == *yielding; });
        gaveWay = *newest;
        // Offers are appended, so the search from the back met the newest first. The base of the
        // next reverse iterator points at that same element, and gaveWay already shares it.
        pending_.erase(std::next(newest).base());
    }
    pending_.push_back(pending);
    return true;
}

bool Inbox::unlist(const std::shared_ptr<Pending>& pending) { return std::erase(pending_, pending) > 0; }

std::shared_ptr<Inbox::Pending> Inbox::take(const std::string& id) {
    auto found = std::find_if(pending_.begin(), pending_.end(), [&](const auto& entry) { return entry->id == id; });
    if (found == pending_.end()) return nullptr;
    std::shared_ptr<Pending> pending = *found;
    pending_.erase(found);
    return pending;
}

std::pair<std::shared_ptr<Job>, bool> Inbox::started(const Offer& offer, const std::shared_ptr<CancelFlag>& flag,
                                                     Link link) {
    if (auto older = flags_.find(offer.key); older != flags_.end()) older->second->cancel();
    flags_[offer.key] = flag;

    if (auto found = live_.find(offer.key); found != live_.end()) {
        const std::shared_ptr<Job>& job = found->second;
        // From here current() answers null to the older connection, so its late progress or
        // failure cannot touch the resumed job.
        job->flagNow = flag;
        job->status = JobStatus::active;
        job->resetSpeed();
        return {job, false};
    }

    auto job = std::make_shared<Job>(Direction::incoming);
    job->peer = offer.from.name;
    job->title = job->first = offer.files.empty() ? std::string() : offer.files.front().name;
    job->peerId = offer.from.id;
    job->count = static_cast<std::int64_t>(offer.files.size());
    // Offered sizes are clamped to 2^50 each and at most 5000 files come, so
    // the sum stays far inside 64 bits.
    for (const Offer::File& file : offer.files) job->total += file.size;
    job->status = JobStatus::active;
    job->code = offer.code;
    job->link = link;
    job->batch = offer.key;
    job->offered = offer;
    job->flagNow = flag;
    job->mark.time = Job::Clock::now();
    live_[offer.key] = job;
    return {job, true};
}

std::shared_ptr<Job> Inbox::current(const std::string& batch, const std::shared_ptr<CancelFlag>& flag) const {
    std::shared_ptr<Job> found = job(batch);
    return found && found->flagNow == flag ? found : nullptr;
}

std::shared_ptr<Job> Inbox::job(const std::string& batch) const {
    auto found = live_.find(batch);
    return found == live_.end() ? nullptr : found->second;
}

std::shared_ptr<Job> Inbox::end(const std::string& batch) {
    // Fetched before the erase, which may drop the last other reference to the job.
    std::shared_ptr<Job> ended = job(batch);
    live_.erase(batch);
    flags_.erase(batch);
    return ended;
}

std::unordered_set<std::string> Inbox::parts() const {
    std::unordered_set<std::string> all;
    for (const auto& [batch, job] : live_)
        for (std::string& part : Transfer::partNames(job->offered)) all.insert(std::move(part));
    return all;
}

void Inbox::after(std::chrono::milliseconds wait, std::function<void()> giveUp) {
    timers_.push_back(MainQueue::after(wait, std::move(giveUp)));
}
