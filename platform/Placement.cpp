/*
 * Names a file in a folder by attempting candidate names until the kernel accepts one, and finds
 * such names again by device and inode. The attempt itself is the test for a free name, so no
 * earlier existence check can go stale. The counters remembered between calls are the only shared
 * state and merely shorten the search: losing them costs extra attempts, not a replaced file.
 */
#include "platform/Placement.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace Placement {
namespace {

// 0 on success, else the errno of the attempt.
int linkIfFree(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return 0;
    // EMLINK means the file has reached its limit of links, which a rename does not raise. Other
    // errors, EEXIST among them, go straight back.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return errno;
    // No hard links here (a FAT stick, some shares): moved, refusing to replace too.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno;
}

struct FileId {
    dev_t device;
    ino_t inode;
};

// Only the last extension is split off: counter 2 turns "a.tar.gz" into "a.tar 2.gz", and
// ".profile" into ".profile 2".
std::filesystem::path candidate(const std::filesystem::path& folder, const std::string& name, int counter) {
    if (counter < 2) return folder / name;
    std::filesystem::path plain(name);
    std::string base = plain.stem().string();
    std::string extension = plain.extension().string();  // with its dot, or empty
    return folder / (base + " " + std::to_string(counter) + extension);
}

}  // namespace

std::filesystem::path Placer::firstFree(const std::filesystem::path& folder, const std::string& name,
                                        const std::function<int(const std::filesystem::path&)>& take) {
    const std::string key = (folder / name).string();
    int from = 2;
    {
        std::lock_guard lock(mutex_);
        if (auto found = reached_.find(key); found != reached_.end()) from = found->second + 1;
    }
    // With 7 remembered, this tries the plain name, then 8, 9 and so on; with nothing remembered,
    // 1, 2, 3.
    for (int counter = 1;; counter = counter == 1 ? std::max(from, 2) : counter + 1) {
        std::filesystem::path destination = candidate(folder, name, counter);
        int error = take(destination);
        if (error == EEXIST) continue;
        if (error != 0) throw std::system_error(error, std::generic_category(), destination.string());
        std::lock_guard lock(mutex_);
        if (reached_.size() >= maxRemembered && !reached_.contains(key)) reached_.clear();
        // Success with the plain name leaves the remembered counter alone, since the higher names
        // may still be taken.
        if (counter > 1) reached_[key] = counter;
        return destination;
    }
}

std::filesystem::path Placer::link(const std::filesystem::path& source, const std::filesystem::path& folder,
                                   const std::string& name) {
    return firstFree(folder, name, [&](const std::filesystem::path& to) { return linkIfFree(source, to); });
}

std::vector<std::optional<std::filesystem::path>> linkedAs(const std::vector<std::filesystem::path>& sources,
                                                           const std::filesystem::path& folder) {
    std::vector<std::optional<std::filesystem::path>> found(sources.size());
    std::vector<std::optional<FileId>> ids;
    for (const std::filesystem::path& source : sources) {
        struct stat info {};
        bool linked = ::lstat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1;
        // Pushed for skipped sources too, so that ids and found share the indices of sources.
        ids.push_back(linked ? std::optional<FileId>(FileId{info.st_dev, info.st_ino}) : std::nullopt);
    }
    DIR* listed = ::opendir(folder.c_str());
    if (!listed) return found;
    while (const dirent* entry = ::readdir(listed)) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // The entry's inode number is a cheap filter that spares most entries a stat; as it is
            // unique only within one device, the fstatat below confirms both.
            if (!ids[i] || found[i] || entry->d_ino != ids[i]->inode) continue;
            struct stat info {};
            if (::fstatat(::dirfd(listed), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
                info.st_dev == ids[i]->device && info.st_ino == ids[i]->inode)
                found[i] = folder / entry->d_name;
        }
    }
    ::closedir(listed);
    return found;
}

}  // namespace Placement
