// Incoming connections: deciding offers, the jobs of running batches, their
// interruption and resumption, and placing finished files.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "engine/Admission.h"
#include "engine/Core.h"
#include "engine/Engine.h"
#include "engine/Limits.h"
#include "platform/Threads.h"
#include "platform/Unicode.h"
#include "platform/Uuid.h"
#include "transfer/Transfer.h"
#include "transport/Neighbours.h"
#include "transport/TCPStream.h"

namespace {

// The error shown when a sender has not come back within resumeWait.
const char* const lostMessage = "Связь потеряна. Отправьте ещё раз: продолжится с того же места";

}  // namespace

// The Engine as the receiving side of one connection sees it.
class Engine::Connection : public Receiver {
public:
    Connection(Handle self, std::shared_ptr<Core> core, StreamPtr stream, Link link, std::string address,
               std::function<void(const std::string&)> began, std::function<void()> spoke)
        : self_(std::move(self)),
          core_(std::move(core)),
          stream_(std::move(stream)),
          link_(link),
          address_(std::move(address)),
          began_(std::move(began)),
          spoke_(std::move(spoke)) {}

    // The first call of either comes right after the first frame arrived.
    Identity identity() const override {
        spoke_();
        return core_->identity();
    }
    std::filesystem::path partsFolder() const override { return core_->partsFolder(); }

    bool alreadyAccepted(const Offer& offer) override {
        // Runs on the connection's thread, as the other overrides do, so the records are read
        // under the lock.
        spoke_();
        std::lock_guard guard(core_->lock);
        return core_->batches.accepted(offer.key);
    }

    bool ask(const Offer& offer) override {
        {
            // The user cancelled this very batch: the sender's next attempt
            // is refused, never asked again.
            std::lock_guard guard(core_->lock);
            // The lock ends with this block. It must not be held across the sync below: the main
            // thread takes the same lock in Engine::started and others, and each would wait for
            // the other.
            if (core_->batches.cancelled(offer.key)) return false;
        }
        auto pending = std::make_shared<Pending>();
        pending->id = randomUuid();
        pending->offer = offer;
        pending->address = address_;
        pending->host = Neighbours::linkAddress(address_).value_or(address_);
        pending->link = link_;
        bool listed = self_.sync<bool>([&](Engine& engine) { return engine.list(pending); }, false);
        // Not listed means already decided: accepted is true when the settings let the offer in,
        // and still false when there was no room.
        if (!listed) return pending->accepted;
        // A sender that gave up (or went) while the user decides takes its
        // offer off the screen with it.
        const auto deadline = std::chrono::steady_clock::now() + core_->askLimit;
        // The wait is cut into slices of at most senderCheck, so that a sender that hung up is
        // noticed between them. `over` becomes true on an answer or a hang-up and stays false only
        // when the time runs out.
        bool over = false;
        for (auto now = std::chrono::steady_clock::now(); !over && now < deadline;
             now = std::chrono::steady_clock::now())
            over = pending->answer.try_acquire_for(
                       std::min<std::chrono::steady_clock::duration>(Limits::senderCheck, deadline - now)) ||
                   stream_->hungUp();
        self_.sync<bool>(
            [&](Engine& engine) {
                // Only an offer still listed when the time ran out is recorded as unanswered. One
                // answered at the last moment, or taken off for room, is no longer listed, and one
                // whose sender hung up has `over` set and goes without a record.
                if (engine.unlist(pending) && !over) {
                    // Rounded up, so a limit of 1.5 s is told as 2 and never as less than was
                    // waited.
                    auto seconds = std::chrono::ceil<std::chrono::seconds>(core_->askLimit).count();
                    engine.refused(*pending, "Нет ответа за " + std::to_string(seconds) + " с: предложение отклонено");
                }
                return true;
            },
            false);
        // Read after the sync, so an answer given between the timeout and the unlisting still
        // counts.
        return pending->accepted;
    }

    void started(const Offer& offer, std::shared_ptr<CancelFlag> flag) override {
        // Tells serveWith which batch this connection carries. Until then a failure has no job to
        // report to and is dropped.
        began_(offer.key);
        {
            std::lock_guard guard(core_->lock);
            if (!core_->batches.accepted(offer.key)) core_->batches.mark(offer.key, BatchRecords::State::accepted);
        }
        // Waits for the main thread, so the job exists before any progress of this connection is
        // posted.
        self_.sync<bool>(
            [&](Engine& engine) {
                engine.started(offer, flag, link_);
                return true;
            },
            false);
    }

    std::string commit(const std::filesystem::path& part, const std::string& name) override {
        return core_->commit(part, name);
    }

    std::optional<Landed> store(const std::filesystem::path& part, const std::string& name, ByteView bytes) override {
        return core_->store(part, name, bytes);
    }

    std::vector<std::optional<std::string>> placedEarlier(const std::vector<std::filesystem::path>& parts) override {
        return core_->placedEarlier(parts);
    }

    // A placed file that was moved, deleted or changed since counts as not
    // held; a received text is shown, not kept, so its record alone holds it.
    std::optional<Saved> saved(const Offer& offer, std::size_t index) override {
        std::optional<Placed> placed;
        {
            std::lock_guard guard(core_->lock);
            placed = core_->batches.saved(offer.key, index);
        }
        // The lock is already released here: the check looks at the file itself, and other threads
        // need not wait for the disk.
        if (!placed || (!offer.text && !placed->stillThere())) return std::nullopt;
        return placed->saved;
    }

    void remember(const Offer& offer, std::size_t index, const Saved& saved, const Stamp& stamp) override {
        // A negative size means the caller has no stamp, and the record is then made from the
        // saved file; 0 is a valid size, that of an empty file.
        Placed placed = stamp.size >= 0 ? Placed{saved, stamp.size, stamp.mtime} : Placed::of(saved);
        std::lock_guard guard(core_->lock);
        core_->batches.remember(offer.key, index, std::move(placed));
    }

private:
    Handle self_;
    // Shared, so the records and their lock live at least as long as this connection.
    std::shared_ptr<Core> core_;
    StreamPtr stream_;
    Link link_;
    std::string address_;
    std::function<void(const std::string&)> began_;
    std::function<void()> spoke_;
};

void Engine::serve(const StreamPtr& stream, std::optional<Link> link) { serveWith(handle(), core_, stream, link); }

// Carries one connection from its first frame to its end. It works on a thread of its own beside
// the Engine and reaches it only through `self`: sync where a result is needed, post where it is
// not.
void Engine::serveWith(const Handle& self, const std::shared_ptr<Core>& core, const StreamPtr& stream,
                       std::optional<Link> link, const std::function<void()>& onSpoke) {
    // One flag for each connection. It travels with the posted reports, and Inbox::current
    // compares it to drop those of a replaced connection.
    auto flag = std::make_shared<CancelFlag>();
    std::optional<std::string> batch;
    auto lastProgress = std::chrono::steady_clock::time_point{};

    auto* tcp = dynamic_cast<const TCPStream*>(stream.get());
    // A stream that is not TCP has no remote address to give, so all of them share one name, and
    // with it one share of the waiting places.
    const std::string address = tcp ? tcp->remote() : "bluetooth";
    if (!link) link = self.sync<Link>([&](Engine& engine) { return engine.linkOf(address); }, Link::wifi);

    // A connection that has not said what it wants within the limit is let
    // go, however slowly it trickles its bytes.
    auto waiting = std::make_shared<std::atomic<bool>>(true);
    // The timer holds the stream weakly, so it does not keep a finished connection open, while
    // `waiting` is shared because the timer may fire after this function has returned.
    MainQueue::after(core->handshakeLimit, [waiting, weak = std::weak_ptr<ByteStream>(stream)] {
        if (!waiting->exchange(false)) return;
        if (StreamPtr open = weak.lock()) open->close();
    });
    auto spoke = [waiting, onSpoke] {
        // The exchange lets just one side win. The first call stops the timer from closing the
        // stream; later calls do nothing, and if the timer came first onSpoke never runs.
        if (waiting->exchange(false) && onSpoke) onSpoke();
    };
    Connection connection(
        self, core, stream, *link, address, [&batch](const std::string& id) { batch = id; }, spoke);
    auto progress = [&](std::int64_t done, std::int64_t, const std::string& name) {
        auto now = std::chrono::steady_clock::now();
        // Reports that come too soon are dropped, not delayed, so the last one shown may lag
        // behind; completed() sets the final count itself.
        if (!batch || now - lastProgress <= Limits::progressInterval) return;
        lastProgress = now;
        self.post([id = *batch, flag, done, name](Engine& engine) { engine.progressed(id, flag, done, name); });
    };
    try {
        std::optional<Transfer::Received> received = Transfer::receive(stream, connection, flag, progress);
        if (received) {
            self.post([received = std::move(*received)](Engine& engine) {
                engine.completed(received.offer, received.saved);
            });
        }
    } catch (const SenderCancelled&) {
        // Caught apart from other failures because it ends the batch at once, while those leave
        // the job waiting for the sender to return.
        if (batch) self.post([id = *batch, flag](Engine& engine) { engine.stoppedBySender(id, flag); });
    } catch (const std::exception&) {
        if (batch) self.post([id = *batch, flag](Engine& engine) { engine.interrupted(id, flag); });
    }
}

// Accepts at once where the settings allow (a trusted device never waits
// for room), and otherwise lists the offer for the user: when the list is
// full, an address holding more than its share gives up its newest offer, or
// the newcomer is refused. Every offer refused so is told in the history.
// True when listed.
bool Engine::list(const std::shared_ptr<Pending>& pending) {
    const Offer& offer = pending->offer;
    const Preferences& defaults = core_->defaults;
    // Such an offer takes no place in the list and shows nothing to answer. False here only means
    // "not listed"; ask() reads the decision from accepted.
    if (defaults.boolean("acceptAll") || (defaults.boolean("autoTrusted") && isTrusted(offer.from.id))) {
        pending->accepted = true;
        return false;
    }
    std::shared_ptr<Pending> gaveWay;
    if (!inbox_.list(pending, gaveWay)) {
        refused(*pending, "Не показано: ответа уже ждут " + std::to_string(Limits::maxPending) + " предложений");
        return false;
    }
    if (gaveWay) {
        // Already off the list with accepted still false, so its ask() returns a refusal and finds
        // nothing to unlist, and the record below is the only one.
        gaveWay->answer.release();
        refused(*gaveWay, "Снято: с адреса " + gaveWay->address + " ждут ответа слишком много предложений");
    }
    update();
    attention();
    return true;
}

bool Engine::unlist(const std::shared_ptr<Pending>& pending) {
    bool listed = inbox_.unlist(pending);
    update();
    return listed;
}

// Makes a job that never ran, only to be finished as an error, so that a refused offer is told in
// the same form as a failed transfer.
void Engine::refused(const Pending& pending, const std::string& why) {
    const Offer& offer = pending.offer;
    auto job = std::make_shared<Job>(Direction::incoming);
    job->peer = offer.from.name;
    job->peerId = offer.from.id;
    job->title = job->first = offer.files.empty() ? std::string() : offer.files.front().name;
    job->count = static_cast<std::int64_t>(offer.files.size());
    for (const Offer::File& file : offer.files) job->total += file.size;
    job->link = pending.link;
    job->batch = offer.key;
    job->refused = true;
    finish(job, JobStatus::error, why);
}

void Engine::answer(const std::string& id, bool accept, bool trust) {
    std::shared_ptr<Pending> pending = inbox_.take(id);
    // The offer may have timed out, lost its sender or given way while the page still showed it; a
    // late answer then changes nothing.
    if (!pending) return;
    // Set before the release, since the connection's thread reads it as soon as it wakes.
    pending->accepted = accept;
    if (accept && trust) {
        // Keyed by the sender's id, with the name as the value, so a later answer for the same id
        // replaces the name.
        Json dictionary = trusted();
        dictionary[pending->offer.from.id] = pending->offer.from.name;
        core_->defaults.set("trusted", dictionary);
    }
    pending->answer.release();
    update();
}

void Engine::started(const Offer& offer, const std::shared_ptr<CancelFlag>& flag, Link link) {
    {
        // A batch that arrived whole, offered again by a sender that never
        // saw the acknowledgement: it is acknowledged again, quietly.
        std::lock_guard guard(core_->lock);
        // No job is made here, so the later reports of this connection find none and return early.
        if (core_->batches.complete(offer.key)) return;
    }
    auto [job, fresh] = inbox_.started(offer, flag, link);
    // A resumed batch keeps the job that running_ already holds; adding it again would list it
    // twice.
    if (fresh) {
        running_.add(job);
        update();
    }
    update();
}

void Engine::progressed(const std::string& batch, const std::shared_ptr<CancelFlag>& flag, std::int64_t done,
                        const std::string& name) {
    // A connection already replaced by a newer one reports too late to count.
    std::shared_ptr<Job> job = inbox_.current(batch, flag);
    // A report already on its way when the job was cancelled must not turn it active again.
    if (!job || job->status == JobStatus::cancelled) return;
    job->status = JobStatus::active;
    job->move(done);
    job->title = name;
    update();
}

void Engine::completed(const Offer& offer, const std::vector<Saved>& saved) {
    {
        std::lock_guard guard(core_->lock);
        // Marked before the job is looked up, so the batch counts as complete even when its job
        // has already ended.
        core_->batches.mark(offer.key, BatchRecords::State::complete);
    }
    std::shared_ptr<Job> job = inbox_.end(offer.key);
    if (!job) return;
    job->done = job->total;
    job->saved = saved;
    if (!offer.text && !saved.empty()) job->title = job->first = saved.front().name;
    if (offer.text && !saved.empty()) {
        std::string text;
        {
            // A text arrives as a file too. The inner block closes it before the removal below,
            // which Windows refuses for a file held open this way.
            std::ifstream in(saved.front().location, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (Unicode::validUTF8(text) != text) text.clear();  // not UTF-8: no message
        job->message = text;
        job->title = Unicode::prefixCharacters(text, Limits::textTitleCharacters);
        std::error_code ignored;
        std::filesystem::remove(saved.front().location, ignored);
        // The file is gone, so no path to it may reach the history.
        job->saved.clear();
    }
    finish(job, JobStatus::done, "");
    attention();
}

// Keeps the job for resumeWait, so that a sender that reconnects goes on with it. A connection
// already replaced gets null from current() and leaves the newer one alone.
void Engine::interrupted(const std::string& batch, const std::shared_ptr<CancelFlag>& flag) {
    std::shared_ptr<Job> job = inbox_.current(batch, flag);
    if (!job) return;
    job->status = JobStatus::waiting;
    job->resetSpeed();
    update();
    Handle self = handle();
    inbox_.after(core_->resumeWait, [self, batch, flag, job] {
        self.post([batch, flag, job](Engine& engine) {
            // Checked again after the wait. If the sender came back, the job has a new flag and
            // current() gives null for this one; if the batch ended, there is no job. A second
            // loss starts its own full wait.
            if (engine.inbox_.current(batch, flag) != job || job->status != JobStatus::waiting) return;
            engine.inbox_.end(batch);
            engine.finish(job, JobStatus::error, lostMessage);
        });
    });
}

void Engine::stoppedBySender(const std::string& batch, const std::shared_ptr<CancelFlag>& flag) {
    std::shared_ptr<Job> job = inbox_.current(batch, flag);
    if (!job) return;
    // Ended before finish(), so that a new attempt at the same batch gets a new job.
    inbox_.end(batch);
    finish(job, JobStatus::cancelled, SenderCancelled().what());
}

// Gives the stored paths that still exist, in their stored order; an unknown id or an entry
// without a list gives none.
std::vector<std::filesystem::path> Engine::location(const std::string& id) const {
    std::vector<std::filesystem::path> result;
    const Json* entry = history_.find(id);
    const Json* saved = entry ? valueAt(*entry, "saved") : nullptr;
    if (!saved || !saved->is_array()) return result;
    for (const Json& path : *saved) {
        std::error_code error;
        // The type is checked before the value is read, since the user may have edited the file.
        // symlink_status looks at the link itself, so a link whose target is gone still counts.
        if (path.is_string() &&
            std::filesystem::exists(std::filesystem::symlink_status(path.get<std::string>(), error)))
            result.emplace_back(path.get<std::string>());
    }
    return result;
}
