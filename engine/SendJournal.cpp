/*
 * Keeps one JSON record per running send and lets an flock on it tell whether that send is still
 * alive. begin writes and locks the record under a temporary name, renames it into place and parks
 * the open descriptor in held_; end deletes the file and lets the descriptor go. takeInterrupted
 * tries each record's lock: one it gets has no living owner, because the kernel drops locks when a
 * process dies.
 */
#include "engine/SendJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "platform/Uuid.h"

namespace {

bool writeAll(int fd, const std::string& text) {
    // write may take only part of the text, so each round goes on from what was written.
    for (std::size_t written = 0; written < text.size();) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// The record, unless a running instance holds it or it is no record of ours.
std::optional<Json> readUnlocked(int fd) {
    // nullopt makes takeInterrupted leave the file alone, while a null Json lets it delete the
    // file.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) > SendJournal::maxRecord)
        return Json();
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    if (::pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return Json();
    Json entry = Json::parse(text, nullptr, false);
    return entry.is_object() ? entry : Json();
}

}  // namespace

void SendJournal::begin(const std::string& jobId, const Json& entry) {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, error);
    // Locked before it carries its name: no other instance ever sees it unlocked.
    std::filesystem::path writing = folder_ / ("." + randomUuid() + ".tmp");
    FileDescriptor fd(::open(writing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return;
    // Paths in another encoding are kept as history keeps them.
    const std::string text = entry.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !writeAll(fd.get(), text) ||
        ::rename(writing.c_str(), fileOf(jobId).c_str()) != 0) {
        ::unlink(writing.c_str());
        return;
    }
    // The lock lasts as long as this descriptor stays open, so it is kept here until end.
    held_[jobId] = std::move(fd);
}

void SendJournal::end(const std::string& jobId) {
    auto held = held_.find(jobId);
    if (held == held_.end()) return;
    ::unlink(fileOf(jobId).c_str());
    // Released only after the unlink: the other way round, another instance could lock the record
    // in between and report a finished send as interrupted.
    held_.erase(held);
}

std::vector<Json> SendJournal::takeInterrupted() {
    std::vector<Json> taken;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(folder_, error)) {
        const std::filesystem::path& path = file.path();
        // A record half written when its run ended has no name of its own yet.
        bool unfinished = path.extension() == ".tmp";
        if (!unfinished && path.extension() != ".json") continue;
        // O_NONBLOCK keeps a FIFO in the folder from blocking the open until a writer comes.
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        std::optional<Json> entry = fd.get() < 0 ? std::optional<Json>(Json()) : readUnlocked(fd.get());
        if (!entry) continue;  // still running in another instance
        if (!unfinished && entry->is_object() && taken.size() < maxTaken) taken.push_back(std::move(*entry));
        ::unlink(path.c_str());
    }
    // An entry without a numeric date counts as 0 and so sorts behind the dated ones.
    auto date = [](const Json& entry) {
        const Json* value = valueAt(entry, "date");
        return value && value->is_number() ? value->get<double>() : 0.0;
    };
    std::sort(taken.begin(), taken.end(), [&](const Json& a, const Json& b) { return date(a) > date(b); });
    return taken;
}
