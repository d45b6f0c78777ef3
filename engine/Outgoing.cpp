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
#include "platform/FileDescriptor.h"
#include "platform/KeepAwake.h"
#include "platform/Scratch.h"
#include "platform/Threads.h"
#include "platform/Unicode.h"
#include "platform/Words.h"
#include "transfer/FolderArchive.h"
#include "transfer/Transfer.h"
#include "transport/Bluetooth.h"
#include "transport/RFCOMMStream.h"
#include "transport/TCPStream.h"

namespace {

const char* const noThread = "Системе не хватает ресурсов, чтобы начать ещё одну задачу. Попробуйте позже";
const char* const noAnswer = "Получатель не ответил вовремя";

struct Prepared {
    std::filesystem::path source;
    OutFile file;
};

// The text to send as a private temporary file; null when it cannot be written.
std::shared_ptr<Scratch::File> textFile(const std::string& text) {
    try {
        auto file = Scratch::File::make("text.txt");
        FileDescriptor out(::open(file->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.get() < 0) return nullptr;
        for (std::size_t written = 0; written < text.size();) {
            ssize_t n = ::write(out.get(), text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return nullptr;
            written += static_cast<std::size_t>(n);
        }
        return ::close(out.release()) == 0 ? file : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Folders are planned again as their send starts: what a folder holds then
// is what goes, and a change after that point fails the send clearly. A plan
// made a moment ago (Limits::freshPlan) already is that, and listing
// thousands of files again costs more than the rest of such a send.

std::vector<OutFile> replanned(std::vector<OutFile> files) {
    for (OutFile& file : files) {
        if (!file.source) continue;
        auto planned = std::dynamic_pointer_cast<Transfer::FolderArchive>(file.source);
        if (planned && std::chrono::steady_clock::now() - planned->planned() < Limits::freshPlan) continue;
        try {
            auto archive = Transfer::FolderArchive::plan(file.path);
            file.size = archive->size();
            file.source = std::move(archive);
        } catch (const std::system_error&) {
            throw ZintError("Не удалось прочитать папку «" + Unicode::validUTF8(file.path.filename().string()) + "»");
        }
    }
    return files;
}

// What the page says when a job arrived, whether or not the user watched it.
std::string outcome(const Job& job, const std::string& title) {
    if (job.message) return job.incoming() ? "Получен текст от «" + job.peer + "»" : "Текст отправлен на «" + job.peer + "»";
    return (job.incoming() ? "Получено от «" + job.peer + "»: " : "Отправлено на «" + job.peer + "»: ") + title;
}

// Examines items; the last problem wins.
std::pair<std::vector<Prepared>, std::string> prepareRange(std::span<const std::filesystem::path> paths) {
    std::vector<Prepared> prepared;
    std::string problem;
    for (std::filesystem::path path : paths) {
        path = path.lexically_normal();
        if (!path.has_filename()) path = path.parent_path();
        // One stat per item: thousands of files may be chosen at once.
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;
        std::string shown = Unicode::validUTF8(path.filename().string());
        if (S_ISDIR(info.st_mode)) {
            // A folder goes as a zip archive made while it is sent; planning
            // it here tells its size and finds what cannot be read.
            try {
                auto archive = Transfer::FolderArchive::plan(path);
                prepared.push_back({path, OutFile{path, shown + ".zip", archive->size(), 0, archive}});
            } catch (const std::exception&) {
                problem = "Не удалось прочитать папку «" + shown + "»";
            }
            continue;
        }
        if (!S_ISREG(info.st_mode) || ::access(path.c_str(), R_OK) != 0) {
            problem = "Нет доступа к «" + shown + "»";
            continue;
        }
        // The name offered is text; the bytes are still read from the real path.
        OutFile file{path, shown, static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec)};
        prepared.push_back({path, std::move(file)});
    }
    return {std::move(prepared), problem};
}

// Examines the items on background threads: thousands of chosen files each
// cost system calls that wait on the kernel alone, so a few threads share
// them, each a stretch of the list, and the stretches join in order.
std::pair<std::vector<Prepared>, std::string> prepare(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::pair<std::vector<Prepared>, std::string>> results(Threads::stretches);
    Threads::inStretches(paths.size(), [&](std::size_t stretch, std::size_t begin, std::size_t end) {
        results[stretch] = prepareRange(std::span(paths).subspan(begin, end - begin));
    });
    std::pair<std::vector<Prepared>, std::string> all;
    for (auto& [prepared, problem] : results) {
        std::move(prepared.begin(), prepared.end(), std::back_inserter(all.first));
        if (!problem.empty()) all.second = std::move(problem);
    }
    return all;
}

}  // namespace

void Engine::add(const std::vector<std::filesystem::path>& paths) {
    ++preparing_;
    update();
    Handle self = handle();
    // Items are examined in parallel but join the selection in the order the
    // user added them.
    auto finished = std::make_shared<std::promise<void>>();
    std::shared_future<void> previous = std::exchange(lastAdd_, finished->get_future().share());
    bool started = Threads::startDetached([self, paths, previous, finished] {
        auto [prepared, problem] = prepare(paths);
        if (previous.valid()) previous.wait();
        self.post([prepared = std::move(prepared), problem = std::move(problem)](Engine& engine) {
            --engine.preparing_;
            if (!problem.empty()) engine.notice_ = problem;
            for (const Prepared& item : prepared) engine.selection_.add({item.source, item.file});
            engine.update();
        });
        finished->set_value();
    });
    if (!started) {
        finished->set_value();
        --preparing_;
        noticeAndUpdate(noThread);
    }
}

void Engine::remove(std::int64_t index) {
    if (index < 0) return;
    selection_.remove(static_cast<std::size_t>(index));
    update();
}

void Engine::clear() {
    selection_.clear();
    update();
}

std::optional<PeerEntry> Engine::reachable(const std::string& to) {
    std::optional<PeerEntry> target;
    if (const PeerEntry* found = peers_.find(to)) target = *found;
    if (!target && to.starts_with("bt:")) {
        for (const auto& device : bluetooth_->paired()) {
            if ("bt:" + device.address != to) continue;
            target = PeerEntry{to, device.name, device.platform, Link::bluetooth, "", 0, device.address,
                               std::chrono::steady_clock::now()};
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

    std::vector<OutFile> files;
    std::string title;
    // Temporary files the job reads: they stay until the job has ended, even
    // when the selection lets go of them first.
    std::vector<std::shared_ptr<Scratch::File>> scratch;
    if (text) {
        if (text->size() > static_cast<std::size_t>(Transfer::maxTextSize)) return refuse("Слишком длинный текст");
        if (text->empty()) return refuse("Нечего отправить: текст пустой");
        std::shared_ptr<Scratch::File> written = textFile(*text);
        if (!written) return refuse("Не удалось подготовить текст к отправке");
        files.push_back({written->path(), "Текст.txt", static_cast<std::int64_t>(text->size()), 0});
        scratch.push_back(std::move(written));
        title = Unicode::prefixCharacters(*text, Limits::textTitleCharacters);
    } else {
        if (selection_.empty()) return std::nullopt;
        for (const Selection::Entry& entry : selection_.entries()) files.push_back(entry.file);
        title = files.front().name;
    }
    std::vector<std::filesystem::path> sources;
    if (!text && selection_.entries().size() <= Job::sourcesKept)
        for (const Selection::Entry& entry : selection_.entries()) sources.push_back(entry.source);
    return launch(*target, std::move(files), std::move(scratch), text, title, std::move(sources));
}

void Engine::resend(const std::string& entryId) {
    const Json* entry = findEntry(entryId);
    const Json* listed = entry ? valueAt(*entry, "sources") : nullptr;
    if (!listed || !listed->is_array() || listed->empty()) return noticeAndUpdate("Эти файлы нельзя отправить ещё раз");
    std::string peerName = stringAt(*entry, "peer").value_or("");
    std::optional<PeerEntry> target = reachable(stringAt(*entry, "peerId").value_or(""));
    if (!target) return noticeAndUpdate("«" + peerName + "» сейчас не на связи");
    std::vector<std::filesystem::path> paths;
    for (const Json& path : *listed)
        if (path.is_string()) paths.emplace_back(path.get<std::string>());

    // Folders are planned again, which reads them whole: not on the main thread.
    Handle self = handle();
    bool started = Threads::startDetached([self, paths, target = *target] {
        auto [prepared, problem] = prepare(paths);
        self.post([paths, prepared = std::move(prepared), target](Engine& engine) {
            if (prepared.size() != paths.size())
                return engine.noticeAndUpdate("Не все файлы на месте: их переместили или удалили");
            std::vector<OutFile> files;
            for (const Prepared& item : prepared) files.push_back(item.file);
            std::string title = files.front().name;
            engine.launch(target, std::move(files), {}, std::nullopt, title, paths);
        });
    });
    if (!started) noticeAndUpdate(noThread);
}

std::string Engine::launch(const PeerEntry& target, std::vector<OutFile> files,
                    std::vector<std::shared_ptr<Scratch::File>> scratch, const std::optional<std::string>& text,
                    const std::string& title, std::vector<std::filesystem::path> sources) {
    const bool isText = text.has_value();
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
    job->mark.time = Job::Clock::now();
    jobs_.insert(jobs_.begin(), job);
    begin();

    Identity me = identity();
    Handle self = handle();
    // Both sides give the user the same time to answer an offer; a refusal
    // that comes within its last fraction came from the clock.
    const auto unansweredAfter = core_->askLimit - core_->askLimit / Limits::unansweredFraction;
    // Thousands of files are moved along, not copied.
    bool started = Threads::startDetached([self, files = std::move(files), scratch, isText, me, target, job, unansweredAfter]() mutable {
        auto lastProgress = std::chrono::steady_clock::time_point{};
        std::optional<std::string> expect;
        if (target.link != Link::bluetooth) expect = target.id;

        auto connect = [&]() -> StreamPtr {
            if (target.link == Link::bluetooth) return RFCOMMStream::connect(target.bluetooth);
            auto [host, port] = self.sync<std::pair<std::string, std::uint16_t>>(
                [&](Engine& engine) {
                    std::pair<std::string, std::uint16_t> address{target.host, target.port};
                    if (const PeerEntry* found = engine.peers_.find(target.id)) {
                        if (!found->host.empty()) address.first = found->host;
                        if (found->port != 0) address.second = found->port;
                    }
                    return address;
                },
                {target.host, target.port});
            auto stream = TCPStream::connect(host, port);
            stream->setTimeouts(Limits::sendRead, Limits::sendWrite);
            return stream;
        };
        // When the offer went out: a refusal that comes only as the other
        // side's answer time runs out was nobody's answer.
        auto asked = std::chrono::steady_clock::time_point{};
        bool tried = false;
        auto status = [&](bool waiting, const std::string& code, std::int64_t from) {
            JobPhase phase = !waiting        ? JobPhase::sending
                             : !code.empty() ? JobPhase::asking
                             : tried         ? JobPhase::reconnecting
                                             : JobPhase::connecting;
            if (waiting && !code.empty()) asked = std::chrono::steady_clock::now();
            if (waiting && code.empty()) tried = true;
            self.post([job, waiting, code, from, phase](Engine& engine) {
                job->status = waiting ? JobStatus::waiting : JobStatus::active;
                job->phase = phase;
                // A new connection has a code of its own; until it stands there is none.
                job->code = code;
                if (!waiting) job->resumedFrom = from;
                job->resetSpeed();
                engine.update();
            });
        };
        auto progress = [&](std::int64_t done, std::int64_t, const std::string& name) {
            auto now = std::chrono::steady_clock::now();
            if (now - lastProgress <= Limits::progressInterval) return;
            lastProgress = now;
            self.post([job, done, name, isText](Engine& engine) {
                job->status = JobStatus::active;
                job->move(done);
                if (!isText) job->title = name;
                engine.update();
            });
        };
        try {
            std::vector<OutFile> sending = replanned(std::move(files));
            std::int64_t total = 0;
            for (const OutFile& file : sending) total += file.size;
            self.post([job, total](Engine&) { job->total = total; });
            Transfer::send(sending, isText, me, expect, connect, job->flag, status, progress, Limits::sendRetries);
            self.post([job](Engine& engine) {
                job->done = job->total;
                engine.finish(job, JobStatus::done, "");
            });
        } catch (const Rejected& refusal) {
            bool unanswered = std::chrono::steady_clock::now() - asked >= unansweredAfter;
            self.post([job, message = std::string(unanswered ? noAnswer : refusal.what())](Engine& engine) {
                engine.finish(job, JobStatus::error, message);
            });
        } catch (const std::exception& error) {
            self.post([job, message = std::string(error.what())](Engine& engine) {
                engine.finish(job, job->flag->cancelled() ? JobStatus::cancelled : JobStatus::error, message);
            });
        }
    });
    if (!started) finish(job, JobStatus::error, noThread);
    return job->id;
}

void Engine::begin() {
    if (!activity_) activity_ = std::make_unique<KeepAwake>("Передача файлов");
    update();
}

void Engine::finish(const std::shared_ptr<Job>& job, JobStatus status, const std::string& error) {
    job->status = status;
    job->error = error;
    job->speed = 0;
    job->date = std::chrono::system_clock::now();
    Json entry = job->snapshot();
    entry["code"] = "";
    entry["peerId"] = job->peerId;
    // A batch is named by its first file, and says how many came with it.
    if (!job->message && job->count > 1 && !job->first.empty())
        entry["title"] = job->first + " и ещё " + Words::files(job->count - 1);
    // What may be sent again: a send that did not arrive, while the files
    // it came from are known.
    if (!job->incoming() && status != JobStatus::done && !job->sources.empty()) {
        Json sources = Json::array();
        for (const auto& path : job->sources) sources.push_back(path.string());
        entry["sources"] = std::move(sources);
    }
    if (job->message) messages_.attach(entry, job->id, *job->message);
    history_.insert(history_.begin(), entry);
    while (history_.size() > Limits::historyLimit) {
        messages_.forget(stringAt(history_.back(), "id").value_or(""));
        history_.erase(history_.end() - 1);
    }
    storeHistory();
    if (status == JobStatus::done) notice_ = outcome(*job, stringAt(entry, "title").value_or(""));
    std::erase(jobs_, job);
    if (jobs_.empty()) activity_.reset();
    update();
}

void Engine::storeHistory() { core_->defaults.set("history", history_); }

std::optional<std::string> Engine::messageText(const std::string& entryId) const {
    if (const Json* entry = findEntry(entryId)) return messages_.text(*entry);
    return std::nullopt;
}

std::optional<JobView> Engine::historyEntry(const std::string& entryId) const {
    if (const Json* entry = findEntry(entryId)) return JobView::read(*entry);
    return std::nullopt;
}

const Json* Engine::findEntry(const std::string& id) const {
    for (const Json& entry : history_)
        if (stringAt(entry, "id") == id) return &entry;
    return nullptr;
}

std::shared_ptr<Job> Engine::findJob(const std::string& id) const {
    for (const auto& job : jobs_)
        if (job->id == id) return job;
    return nullptr;
}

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
    if (job->flagNow) job->flagNow->cancel();
    inbox_.end(job->batch);
    finish(job, JobStatus::cancelled, "");
}

void Engine::forget(const std::optional<std::string>& id) {
    Json kept = Json::array();
    for (const Json& entry : history_) {
        std::string entryId = stringAt(entry, "id").value_or("");
        if (!id || entryId == *id) {
            messages_.forget(entryId);
        } else {
            kept.push_back(entry);
        }
    }
    history_ = std::move(kept);
    storeHistory();
    update();
}
