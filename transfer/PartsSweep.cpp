/*
 * Deletes leftover part files from one folder, working from a single listing: first those past the
 * age limit, then the oldest until the total fits the size limit. That listing is a snapshot taken
 * without any hold, so each deletion first takes a PartHold on the name and compares the file with
 * its listed state. Listing, checking and unlinking go through one descriptor, so they stay in the
 * same directory even if its path is replaced meanwhile. Failures are not reported; a part that
 * could not be removed stays counted in what is left.
 */
#include "transfer/PartsSweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/FileDescriptor.h"
#include "transfer/PartHold.h"

namespace Transfer {
namespace {

struct Found {
    std::string name;
    std::int64_t size = 0;
    std::chrono::system_clock::time_point written;
    ino_t inode = 0;
};

std::chrono::system_clock::time_point writtenAt(const struct stat& info) {
    auto since = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    using Clock = std::chrono::system_clock;
    // The clock may tick more coarsely than nanoseconds, but the listing and the recheck both
    // convert here, so an unchanged file compares equal.
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since));
}

// Regular files of ours under a part's name; links and other people's files
// are not the sweep's to judge.
std::vector<Found> listParts(int folder) {
    std::vector<Found> found;
    // A descriptor of its own, because fdopendir takes it over and closedir closes it, while
    // `folder` must stay open for the removals.
    int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!entries) {
        if (listed >= 0) ::close(listed);
        return found;
    }
    static const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(entries)) {
        if (!isPartName(entry->d_name)) continue;
        struct stat info {};
        if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != me) continue;
        found.push_back({entry->d_name, static_cast<std::int64_t>(info.st_size), writtenAt(info), info.st_ino});
    }
    ::closedir(entries);
    return found;
}

// Removes one part unless a connection holds it or it changed since it was
// listed (a connection wrote to it and let go meanwhile).
bool removePart(int folder, const std::string& folderKey, const Found& part) {
    try {
        // With no wait, a taken name throws at once and the part is skipped. The hold lasts until
        // after the unlink, so no other holder can start on the part between check and removal.
        PartHold hold(
            {folderKey + part.name}, [&](std::size_t) { return part.name; }, std::chrono::milliseconds(0));
        struct stat info {};
        if (::fstatat(folder, part.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (info.st_ino != part.inode || writtenAt(info) != part.written || info.st_size != part.size) return false;
        return ::unlinkat(folder, part.name.c_str(), 0) == 0;
    } catch (const std::exception&) {
        return false;  // held by a connection
    }
}

}  // namespace

bool isPartName(std::string_view name) {
    constexpr std::string_view prefix = ".zint-", suffix = ".part";
    constexpr std::size_t digits = 24;
    // At least 6 + 24 + 5 = 35 characters, which keeps both substr calls in range.
    if (name.size() < prefix.size() + digits + suffix.size() || !name.starts_with(prefix)) return false;
    std::string_view hex = name.substr(prefix.size(), digits);
    if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return false;
    std::string_view rest = name.substr(prefix.size() + digits);
    if (!rest.starts_with(suffix)) return false;
    rest.remove_prefix(suffix.size());
    if (rest.empty()) return true;
    // ".part.12" leaves ".12" here and passes; a lone "." or "12" without its dot does not.
    if (rest.size() < 2 || rest.front() != '.') return false;
    rest.remove_prefix(1);
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Swept sweepParts(const std::filesystem::path& folder, const std::unordered_set<std::string>& keep,
                 std::chrono::system_clock::time_point now, SweepLimits limits) {
    Swept swept;
    FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.get() < 0) return swept;
    std::vector<Found> parts = listParts(opened.get());
    std::sort(parts.begin(), parts.end(), [](const Found& a, const Found& b) { return a.written < b.written; });
    // Kept and held parts count towards the limit too, though they cannot be removed.
    for (const Found& part : parts) swept.left += part.size;

    const std::string folderKey = PartHold::folderKey(folder);
    auto remove = [&](const Found& part) {
        if (keep.contains(part.name) || !removePart(opened.get(), folderKey, part)) return false;
        ++swept.removed;
        swept.freed += part.size;
        swept.left -= part.size;
        return true;
    };
    const auto staleBefore = now - limits.keptFor;
    std::vector<Found> fresh;
    // A stale part that would not go joins `fresh` and may be tried again below; appending in
    // order keeps `fresh` sorted oldest first.
    for (const Found& part : parts)
        if (part.written >= staleBefore || !remove(part)) fresh.push_back(part);
    // Oldest first: the newest parts are the likeliest to be resumed.
    for (auto part = fresh.begin(); part != fresh.end() && swept.left > limits.folderLimit; ++part) remove(*part);
    return swept;
}

}  // namespace Transfer
