#pragma once
// What comes in: offers waiting for the user, the batches being received and
// the job each shows, and the records of what they accepted and placed. A
// sender decides how many offers it makes, so the waiting ones are capped
// (Limits::maxPending) and shared among the addresses they come from
// (Fairness::yielding); a batch is keyed by its Offer::key, and its records
// (Core::batches) outlast it. Main thread only.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <semaphore>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/Job.h"
#include "engine/States.h"
#include "platform/MainQueue.h"
#include "transfer/CancelFlag.h"
#include "transfer/Model.h"

class Core;

class Inbox {
public:
    // An offer a connection thread waits on until the user answers.
    struct Pending {
        std::string id;
        Offer offer;
        std::string address;  // where the offer came from: "bluetooth" for any RFCOMM link
        // The machine behind that address (its link-layer address where the
        // network tells it); places are shared by machine. Empty: the address.
        std::string host;
        Link link = Link::wifi;
        std::binary_semaphore answer{0};
        std::atomic<bool> accepted = false;
    };

    // `core` holds the batches' records, which connection threads read too.
    explicit Inbox(Core& core) : core_(core) {}
    // Releases every waiting connection thread and stops every batch.
    ~Inbox();
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // Lists an offer for the user; false when all places are taken and no
    // address holds more than the newcomer's would (it is declined then).
    // When another address gives way, its newest offer is taken off the
    // list into `gaveWay`, for the caller to decline and tell.
    bool list(const std::shared_ptr<Pending>& pending, std::shared_ptr<Pending>& gaveWay);
    // False when it was no longer listed (answered, or given up for room).
    bool unlist(const std::shared_ptr<Pending>& pending);
    // Takes the offer with this id off the list, to be answered; null when
    // it is not listed (any more).
    std::shared_ptr<Pending> take(const std::string& id);
    // The offer the page shows, the oldest; null when none waits.
    const Pending* first() const { return pending_.empty() ? nullptr : pending_.front().get(); }
    // How many offers wait for the user.
    std::size_t waiting() const { return pending_.size(); }

    // A connection started (or resumed) the batch of `offer`; an older
    // connection of the same batch is stopped. Returns the batch's job and
    // whether it is new (a resumed batch keeps its job).
    std::pair<std::shared_ptr<Job>, bool> started(const Offer& offer, const std::shared_ptr<CancelFlag>& flag,
                                                  Link link);
    // The running job of `batch` while `flag` is the connection carrying it
    // now; null for a connection already replaced by a newer one.
    std::shared_ptr<Job> current(const std::string& batch, const std::shared_ptr<CancelFlag>& flag) const;
    // The job of `batch`, whichever connection carries it; null when none runs.
    std::shared_ptr<Job> job(const std::string& batch) const;
    // The batch is over (done, cancelled, or given up): its job and flag go;
    // its records stay for the run. Returns its job, for the caller to finish.
    std::shared_ptr<Job> end(const std::string& batch);
    // The part files of the batches being received or waiting for their
    // sender: no sweep may take them.
    std::unordered_set<std::string> parts() const;
    // Runs `giveUp` on the main thread after `wait` unless the Inbox is gone.
    void after(std::chrono::milliseconds wait, std::function<void()> giveUp);

private:
    Core& core_;
    std::vector<std::shared_ptr<Pending>> pending_;
    std::map<std::string, std::shared_ptr<Job>> live_;          // by batch
    std::map<std::string, std::shared_ptr<CancelFlag>> flags_;  // the connection carrying each batch now
    std::vector<MainQueue::TimerId> timers_;
};
