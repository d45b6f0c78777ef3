#include "platform/Placement.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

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

std::filesystem::path moveWithoutReplacing(const std::filesystem::path& source, const std::filesystem::path& folder,
                                           const std::string& name) {
    for (int counter = 1;; ++counter) {
        std::filesystem::path destination = candidate(folder, name, counter);
        int error = moveIfFree(source, destination);
        if (error == 0) return destination;
        if (error != EEXIST) throw std::system_error(error, std::generic_category(), "rename " + destination.string());
    }
}

}  // namespace Placement
