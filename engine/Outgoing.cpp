// The selection, send jobs and their worker, history and the held system
// activity.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <span>

#include "engine/Core.h"
#include "engine/Engine.h"
#include "engine/Limits.h"
#include "engine/Links.h"
#include "engine/SendWorker.h"
#include "platform/FileDescriptor.h"
#include "platform/Scratch.h"
#include "platform/Threads.h"
#include "platform/Unicode.h"
#include "platform/Uuid.h"
#include "platform/Words.h"
#include "transfer/FolderArchive.h"
#include "transfer/Transfer.h"

namespace {

const char* const noThread = "Системе не хватает ресурсов, чтобы начать ещё одну задачу. Попробуйте позже";
const char* const unfinished = "Отправка прервалась: программа была закрыта";

// What the page says when a job arrived, whether or not the user watched it.
std::string outcome(const Job& job, const std::string& title) {
    if (job.message)
        return job.incoming() ? "Получен текст от «" + job.peer + "»" : "Текст отправлен на «" + job.peer + "»";
    return (job.incoming() ? "Получено от «" + job.peer + "»: " : "Отправлено на «" + job.peer + "»: ") + title;
}

}  // namespace

void Engine::add(const std::vector<std::filesystem::path>& paths) {
    addPaths(std::vector<std::string>(paths.begin(), paths.end()));
}

void Engine::addPaths(std::vector<std::string> paths) {
    Handle self = handle();
    bool started = outbox_.add(std::move(paths), [self](Outbox::Examined examined) {
        self.post([examined = std::move(examined)](Engine& engine) mutable {
            if (std::string problem = engine.outbox_.added(std::move(examined)); !problem.empty())
                engine.notice_ = problem;
            engine.update();
        });
    });
    if (!started) return noticeAndUpdate(noThread);
    update();
}

void Engine::remove(std::int64_t index) {
    if (index < 0) return;
    outbox_.selection().remove(static_cast<std::size_t>(index));
    update();
}

void Engine::clear() {
    outbox_.selection().clear();
    update();
}

std::optional<PeerEntry> Engine::reachable(const std::string& to) {
    std::optional<PeerEntry> target;
    if (const PeerEntry* found = peers_.find(to)) target = *found;
    if (!target && to.starts_with("bt:")) {
        for (const auto& device : links_->paired()) {
            if ("bt:" + device.address != to) continue;
            target = PeerEntry{to,   device.name, device.platform, Link::bluetooth,
                               "",   0,           device.address,  std::chrono::steady_clock::now(),
                               false};
            break;
        }
    }
    return target;
}

std::optional<std::string> Engine::send(const std::string& to, const std::optional<std::string>& text) {
    std::optional<PeerEntry> target = reachable(to);
    auto refuse = [this](const std::string& why) {
        noticeAndUpdate(why);
        return std::nullopt;
    };
    if (!target) return refuse("Устройство пропало");

    if (text) {
        if (text->size() > static_cast<std::size_t>(Transfer::maxTextSize)) return refuse("Слишком длинный текст");
        if (text->empty()) return refuse("Нечего отправить: текст пустой");
        // The temporary file stays until the job has ended.
        std::shared_ptr<Scratch::File> written = Outbox::textFile(*text);
        if (!written) return refuse("Не удалось подготовить текст к отправке");
        std::vector<OutFile> files{{written->path(), "Текст.txt", static_cast<std::int64_t>(text->size()), 0}};
        return launch(*target, std::move(files), {std::move(written)}, text,
                      Unicode::prefixCharacters(*text, Limits::textTitleCharacters), {});
    }
    return sendChosen(*target);
}

std::optional<std::string> Engine::sendTo(const std::string& host, std::uint16_t port) {
    PeerEntry target;
    target.name = host;
    target.link = Link::manual;
    target.host = host;
    target.port = port;
    target.seen = std::chrono::steady_clock::now();
    target.proven = true;
    return sendChosen(target);
}

std::optional<std::string> Engine::sendChosen(const PeerEntry& target) {
    std::optional<Outbox::Chosen> chosen = outbox_.chosen();
    if (!chosen) return std::nullopt;
    std::vector<std::string> taken = std::move(chosen->taken);
    std::string id =
        launch(target, std::move(chosen->files), {}, std::nullopt, chosen->title, std::move(chosen->sources));
    // Once they arrive, the files leave the selection: one more click must
    // not send them again. A send that fails or is cancelled keeps them.
    if (std::shared_ptr<Job> job = findJob(id)) job->chosen = std::move(taken);
    return id;
}

void Engine::resend(const std::string& entryId) {
    const Json* entry = history_.find(entryId);
    const Json* listed = entry ? valueAt(*entry, "sources") : nullptr;
    if (!listed || !listed->is_array() || listed->empty()) return noticeAndUpdate("Эти файлы нельзя отправить ещё раз");
    std::string peerName = stringAt(*entry, "peer").value_or("");
    // The same batch again: the receiver continues it as it stands, without
    // asking again or taking what it placed a second time.
    std::string batch = stringAt(*entry, "batch").value_or("");
    if (batch.size() > Transfer::maxBatchLength - 8) batch.clear();  // room for the number of a later offer
    std::optional<PeerEntry> target = reachable(stringAt(*entry, "peerId").value_or(""));
    if (!target) return noticeAndUpdate("«" + peerName + "» сейчас не на связи");
    std::vector<std::string> paths;
    for (const Json& path : *listed)
        if (path.is_string()) paths.push_back(path.get<std::string>());

    // Folders are planned again, which reads them whole: not on the main thread.
    Handle self = handle();
    bool started = Threads::startDetached([self, paths, target = *target, batch] {
        Outbox::Examined examined = Outbox::examine(paths);
        self.post([paths, prepared = std::move(examined.items), target, batch](Engine& engine) {
            if (prepared.size() != paths.size())
                return engine.noticeAndUpdate("Не все файлы на месте: их переместили или удалили");
            std::vector<OutFile> files;
            for (const Selection::Entry& item : prepared) files.push_back(item.file);
            std::string title = files.front().name;
            engine.launch(target, std::move(files), {}, std::nullopt, title, {paths.begin(), paths.end()}, batch);
        });
    });
    if (!started) noticeAndUpdate(noThread);
}

std::shared_ptr<Job> Engine::newSend(const PeerEntry& target, const std::vector<OutFile>& files,
                                     const std::optional<std::string>& text, const std::string& title,
                                     std::vector<std::filesystem::path> sources, std::string batch) {
    auto job = std::make_shared<Job>(Direction::outgoing);
    job->peer = target.name;
    job->peerId = target.id;
    job->title = title;
    job->first = files.front().name;
    job->sources = std::move(sources);
    job->count = static_cast<std::int64_t>(files.size());
    for (const OutFile& file : files) job->total += file.size;
    job->link = target.link;
    job->message = text;
    job->batch = batch.empty() ? randomUuid() : std::move(batch);
    job->mark.time = Job::Clock::now();
    running_.add(job);
    update();
    // How the send shows after a restart if this run does not see it end.
    Json record = entryOf(*job);
    record["status"] = States::word(JobStatus::error);
    record["error"] = unfinished;
    if (text) record["text"] = *text;
    sends_.begin(job->id, record);
    return job;
}

SendWorker::Owner Engine::ownerOf(const std::shared_ptr<Job>& job, const PeerEntry& target) const {
    Handle self = handle();
    return SendWorker::Owner{
        .where =
            [self, target] {
                return self.sync<PeerEntry>(
                    [&](Engine& engine) {
                        PeerEntry entry = target;
                        if (const PeerEntry* found = engine.peers_.find(target.id)) {
                            if (!found->host.empty()) entry.host = found->host;
                            if (found->port != 0) entry.port = found->port;
                            entry.proven = found->proven;
                        }
                        return entry;
                    },
                    target);
            },
        .proved =
            [self](const Peer& peer, const PeerEntry& at) {
                self.post([peer, at](Engine& engine) { engine.found(peer, at.host, at.link, at.port); });
            },
        .change =
            [self, job](std::function<void(Job&)> change) {
                self.post([job, change = std::move(change)](Engine& engine) {
                    change(*job);
                    engine.update();
                });
            },
        .finish =
            [self, job](JobStatus status, std::string error) {
                self.post([job, status, error = std::move(error)](Engine& engine) {
                    if (status == JobStatus::done) job->done = job->total;
                    engine.finish(job, status, error);
                });
            },
    };
}

std::string Engine::launch(const PeerEntry& target, std::vector<OutFile> files,
                           std::vector<std::shared_ptr<Scratch::File>> scratch, const std::optional<std::string>& text,
                           const std::string& title, std::vector<std::filesystem::path> sources, std::string batch) {
    std::shared_ptr<Job> job = newSend(target, files, text, title, std::move(sources), std::move(batch));
    // Both sides give the user the same time to answer an offer; a refusal
    // that comes within its last fraction came from the clock.
    const auto unansweredAfter = core_->askLimit - core_->askLimit / Limits::unansweredFraction;
    auto worker = std::make_shared<SendWorker>(ownerOf(job, target), job,
                                               SendWorker::Send{target, std::move(files), text.has_value(), identity(),
                                                                unansweredAfter, std::move(scratch), job->batch});
    bool started = Threads::startDetached([worker] { worker->run(); });
    if (!started) finish(job, JobStatus::error, noThread);
    return job->id;
}

void Engine::finish(const std::shared_ptr<Job>& job, JobStatus status, const std::string& error) {
    job->status = status;
    job->error = error;
    job->speed = 0;
    job->date = std::chrono::system_clock::now();
    Json entry = entryOf(*job);
    std::string title = stringAt(entry, "title").value_or("");
    history_.add(std::move(entry), job->message);
    if (!job->incoming()) sends_.end(job->id);
    if (status == JobStatus::done) {
        notice_ = outcome(*job, title);
        outbox_.selection().drop(job->chosen);
    }
    running_.remove(job);
    update();
}

Json Engine::entryOf(const Job& job) const {
    Json entry = job.snapshot();
    entry["code"] = "";
    entry["peerId"] = job.peerId;
    // A batch is named by its first file, and says how many came with it.
    if (!job.message && job.count > 1 && !job.first.empty())
        entry["title"] = job.first + " и ещё " + Words::files(job.count - 1);
    // What may be sent again: a send that did not arrive, while the files
    // it came from are known.
    if (!job.incoming() && job.status != JobStatus::done && !job.sources.empty()) {
        Json sources = Json::array();
        for (const auto& path : job.sources) sources.push_back(path.string());
        entry["sources"] = std::move(sources);
    }
    // One batch is one entry: a later end of the same batch (resumed, or
    // sent again) replaces it.
    if (!job.batch.empty()) entry["batch"] = job.batch;
    if (job.refused) entry["refused"] = true;
    return entry;
}

std::optional<std::string> Engine::messageText(const std::string& entryId) const { return history_.text(entryId); }

std::optional<JobView> Engine::historyEntry(const std::string& entryId) const {
    if (const Json* entry = history_.find(entryId)) return JobView::read(*entry);
    return std::nullopt;
}

std::shared_ptr<Job> Engine::findJob(const std::string& id) const { return running_.find(id); }

void Engine::cancel(const std::string& id) {
    std::shared_ptr<Job> job = findJob(id);
    if (!job) return;
    if (!job->incoming()) {
        // Before the other side accepted there is nothing to tell it: the
        // link just goes. A running send tells the receiver at its next
        // frame; one blocked on its link is cut off shortly after.
        if (job->status == JobStatus::waiting) return job->flag->cancel();
        job->flag->stop();
        MainQueue::after(Limits::stopGrace, [flag = job->flag] { flag->cancel(); });
        return;
    }
    // The connection receiving the batch tells its sender at its next frame;
    // one that waits for a silent sender is closed shortly after.
    if (job->flagNow) {
        job->flagNow->stop();
        MainQueue::after(Limits::stopGrace, [flag = job->flagNow] { flag->cancel(); });
    }
    {
        std::lock_guard guard(core_->lock);
        core_->batches.mark(job->batch, BatchRecords::State::cancelled);
    }
    inbox_.end(job->batch);
    finish(job, JobStatus::cancelled, "");
}

void Engine::forget(const std::optional<std::string>& id) {
    history_.forget(id);
    update();
}
