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

// Tries the plain name, then the counters from `from` upward, with `take`
// (0, or the errno of the attempt); the counter used goes to `used`.
template <typename Take>
std::filesystem::path placeFrom(const std::filesystem::path& folder, const std::string& name, int from, int& used,
                                Take take) {
    for (int counter = 1;; counter = counter == 1 ? std::max(from, 2) : counter + 1) {
        std::filesystem::path destination = candidate(folder, name, counter);
        int error = take(destination);
        if (error == 0) {
            used = counter;
            return destination;
        }
        if (error != EEXIST) throw std::system_error(error, std::generic_category(), destination.string());
    }
}

}  // namespace

std::filesystem::path Placer::place(const std::filesystem::path& source, const std::filesystem::path& folder,
                                    const std::string& name) {
    const std::string key = (folder / name).string();
    auto found = reached_.find(key);
    int used = 0;
    std::filesystem::path placed = placeFrom(folder, name, found == reached_.end() ? 2 : found->second + 1, used,
                                             [&](const std::filesystem::path& to) { return moveIfFree(source, to); });
    if (reached_.size() >= maxRemembered && found == reached_.end()) reached_.clear();
    if (used > 1) reached_[key] = used;
    return placed;
}

std::pair<int, std::filesystem::path> Placer::create(const std::filesystem::path& folder, const std::string& name) {
    const std::string key = (folder / name).string();
    auto found = reached_.find(key);
    int used = 0;
    int fd = -1;
    std::filesystem::path made = placeFrom(folder, name, found == reached_.end() ? 2 : found->second + 1, used,
                                           [&](const std::filesystem::path& to) {
                                               fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
                                               return fd >= 0 ? 0 : errno;
                                           });
    if (reached_.size() >= maxRemembered && found == reached_.end()) reached_.clear();
    if (used > 1) reached_[key] = used;
    return {fd, made};
}

}  // namespace Placement
