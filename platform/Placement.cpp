#include "platform/Placement.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace Placement {
namespace {

// 0 on success, else the errno of the attempt.
int moveIfFree(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // A file system without RENAME_NOREPLACE: link() refuses to replace too.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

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
    for (int counter = 1;; counter = counter == 1 ? std::max(from, 2) : counter + 1) {
        std::filesystem::path destination = candidate(folder, name, counter);
        int error = take(destination);
        if (error == EEXIST) continue;
        if (error != 0) throw std::system_error(error, std::generic_category(), destination.string());
        std::lock_guard lock(mutex_);
        if (reached_.size() >= maxRemembered && !reached_.contains(key)) reached_.clear();
        if (counter > 1) reached_[key] = counter;
        return destination;
    }
}

std::filesystem::path Placer::place(const std::filesystem::path& source, const std::filesystem::path& folder,
                                    const std::string& name) {
    return firstFree(folder, name, [&](const std::filesystem::path& to) { return moveIfFree(source, to); });
}

std::pair<int, std::filesystem::path> Placer::create(const std::filesystem::path& folder, const std::string& name) {
    int fd = -1;
    std::filesystem::path made = firstFree(folder, name, [&](const std::filesystem::path& to) {
        fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        return fd >= 0 ? 0 : errno;
    });
    return {fd, made};
}

}  // namespace Placement
