#include "transfer/PartsFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Transfer {
namespace {

[[noreturn]] void fail(const std::string& what) {
    int code = errno;
    throw std::system_error(code, std::generic_category(), what);
}

// A part we may keep: a plain file, owned by us, with no second name that
// could make our writes land in somebody's file (`names` 1), or, once
// committed, with exactly the one name it was placed under (`names` 2).
bool ours(const struct stat& info, nlink_t names = 1) {
    static const uid_t me = ::geteuid();
    return S_ISREG(info.st_mode) && info.st_uid == me && info.st_nlink == names;
}

PartsFolder::FileId idOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

int openFolder(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

PartsFolder::PartsFolder(std::filesystem::path path) : path_(std::move(path)), folder_(openFolder(path_)) {
    if (folder_.get() < 0) fail("Не удалось открыть папку «" + path_.string() + "»");
}

std::int64_t PartsFolder::held(const std::string& name) const {
    struct stat info {};
    if (::fstatat(folder_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !ours(info)) return 0;
    return info.st_size;
}

// O_NONBLOCK keeps a planted pipe from hanging the open; on the regular files
// that are kept it changes nothing.
PartsFolder::Part PartsFolder::open(const std::string& name) const {
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::openat(folder_.get(), name.c_str(), flags, 0666);
    if (fd >= 0) {
        PosixFile file = PosixFile::adopt(fd, name);
        struct stat info {};
        if (::fstat(fd, &info) == 0 && ours(info)) return Part{std::move(file), idOf(info), info.st_size};
    } else if (errno != ELOOP && errno != EISDIR && errno != ENXIO && errno != EACCES && errno != EPERM) {
        fail("Не удалось открыть файл «" + name + "»");
    }
    // Not ours: a link, a folder, a pipe, a file with a second name. Its
    // name goes; what it pointed at is left untouched.
    if (::unlinkat(folder_.get(), name.c_str(), 0) != 0 && errno != ENOENT &&
        ::unlinkat(folder_.get(), name.c_str(), AT_REMOVEDIR) != 0)
        fail("Не удалось удалить чужой файл «" + name + "»");
    fd = ::openat(folder_.get(), name.c_str(), flags | O_EXCL, 0666);
    if (fd < 0) fail("Не удалось открыть файл «" + name + "»");
    PosixFile file = PosixFile::adopt(fd, name);
    struct stat info {};
    if (::fstat(fd, &info) != 0) fail("Не удалось открыть файл «" + name + "»");
    return Part{std::move(file), idOf(info), 0};
}

std::unordered_set<std::string> PartsFolder::names() const {
    std::unordered_set<std::string> found;
    int listed = ::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) fail("Не удалось прочитать папку «" + path_.string() + "»");
    DIR* folder = ::fdopendir(listed);
    if (!folder) {
        ::close(listed);
        fail("Не удалось прочитать папку «" + path_.string() + "»");
    }
    while (const dirent* entry = ::readdir(folder)) found.insert(entry->d_name);
    ::closedir(folder);
    return found;
}

bool PartsFolder::committed(const std::string& name, std::int64_t size) const {
    struct stat info {};
    return ::fstatat(folder_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && ours(info, 2) &&
           info.st_size == size;
}

void PartsFolder::remove(const std::string& name) const { ::unlinkat(folder_.get(), name.c_str(), 0); }

bool PartsFolder::holds(const std::string& name, FileId id) const {
    struct stat named {};
    if (::fstatat(folder_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !ours(named)) return false;
    return idOf(named) == id;
}

}  // namespace Transfer
