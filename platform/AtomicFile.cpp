/*
 * Replaces a file through a temporary sibling: make the folder, fill the sibling, sync it, then
 * rename it over the target. The sibling lives in the target's own folder because a rename cannot
 * cross filesystems. Once it exists, a failed write, sync or rename unlinks it and throws with
 * that step's errno.
 */
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace AtomicFile {

void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::path folder = file.parent_path();
    // A folder that could not be made is not reported here; mkstemp then fails inside it and
    // throws.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    ::chmod(folder.c_str(), 0700);
    std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    // mkstemp replaces the X's in pattern, so from here on pattern is the real name that unlink
    // and rename need.
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemp " + pattern);
    ::fchmod(fd, 0600);
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close and unlink may overwrite errno.
            int error = errno;
            ::close(fd);
            ::unlink(pattern.c_str());
            throw std::system_error(error, std::generic_category(), "write " + pattern);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int error = errno;
        ::unlink(pattern.c_str());
        throw std::system_error(error, std::generic_category(), "fsync " + pattern);
    }
    if (::rename(pattern.c_str(), file.c_str()) != 0) {
        int error = errno;
        ::unlink(pattern.c_str());
        throw std::system_error(error, std::generic_category(), "rename " + file.string());
    }
}

}  // namespace AtomicFile
