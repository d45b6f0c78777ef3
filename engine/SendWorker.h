#pragma once
// One send, run on a thread of its own: connects to the device (TCP or
// RFCOMM), offers the files, streams them and reconnects after a lost link,
// telling its owner on the way. Its job belongs to the main thread: the
// worker only reads the job's cancel flag, and every change it makes to the
// job goes through `Owner::change`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/Job.h"
#include "engine/PeerEntry.h"
#include "platform/Scratch.h"
#include "transfer/Model.h"
#include "wire/ByteStream.h"
#include "wire/Identity.h"

class SendWorker {
public:
    // What the worker needs from the Engine; called on the worker's thread.
    struct Owner {
        // Where the device is reachable now (it may have moved since the
        // send began) and whether it proved itself there; waits for the main thread.
        std::function<PeerEntry()> where;
        // The device proved itself at that address.
        std::function<void(const Peer& peer, const PeerEntry& at)> proved;
        // Runs `change` on the job on the main thread and shows it.
        std::function<void(std::function<void(Job&)> change)> change;
        // Ends the job on the main thread.
        std::function<void(JobStatus status, std::string error)> finish;
    };

    struct Send {
        PeerEntry target;
        std::vector<OutFile> files;
        bool text = false;
        Identity me;
        // A refusal that comes this long after the offer went out came from
        // the other side's clock, not from its user.
        std::chrono::milliseconds unansweredAfter;
        // Temporary files the send reads: they stay until it has ended.
        std::vector<std::shared_ptr<Scratch::File>> scratch;
        // The batch offered (its later offers are numbered after it): the
        // same when a send is sent again, so that the receiver continues it.
        std::string batch;
    };

    SendWorker(Owner owner, std::shared_ptr<Job> job, Send send)
        : owner_(std::move(owner)), job_(std::move(job)), send_(std::move(send)) {}

    // The whole send; returns when it has ended one way or another.
    void run();

private:
    StreamPtr connect();
    void accepted(const Peer& peer);
    void status(bool waiting, const std::string& code, std::int64_t from);
    void progress(std::int64_t done, const std::string& name);

    Owner owner_;
    std::shared_ptr<Job> job_;
    Send send_;
    // When the offer went out: a refusal that comes only as the other side's
    // answer time runs out was nobody's answer.
    std::chrono::steady_clock::time_point asked_{};
    bool tried_ = false;  // a connection was tried before: the next one reconnects
    std::chrono::steady_clock::time_point lastProgress_{};
};
