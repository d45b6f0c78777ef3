#include "platform/Scratch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "platform/Uuid.h"

namespace Scratch {
namespace {

constexpr const char* prefix = "quorvel-scratch-";
constexpr const char* lockName = ".lock";

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::filesystem::path makeFolder() {
    std::error_code error;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) temporary = "/tmp";
    removeAbandoned(temporary);
    std::string pattern = (temporary / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) fail("mkdtemp " + pattern);  // 0700
    std::filesystem::path made = pattern;
    // Held open, and so locked, until the process ends.
    int lock = ::open((made / lockName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) fail("lock " + made.string());
    return made;
}

// This run's folder; removed when the program ends normally, so a run leaves
// the temporary directory as it found it.
struct RunFolder {
    std::filesystem::path path;
    ~RunFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

// A run holds an exclusive lock on its folder's lock file for its whole life;
// a folder whose lock can be taken belongs to a run that has ended.
void removeAbandoned(const std::filesystem::path& temporary) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(temporary, error)) {
        const std::string name = entry.path().filename().string();
        struct stat info {};
        if (name.rfind(prefix, 0) != 0 || ::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::geteuid())
            continue;
        int lock = ::open((entry.path() / lockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock);
            continue;  // a run that is still going
        }
        if (lock >= 0) ::close(lock);
        std::filesystem::remove_all(entry.path(), error);
    }
}

const std::filesystem::path& folder() {
    static std::once_flag once;
    static RunFolder made;
    std::call_once(once, [] { made.path = makeFolder(); });
    return made.path;
}

std::shared_ptr<File> File::make(const std::string& name) {
    std::filesystem::path own = folder() / randomUuid();
    if (::mkdir(own.c_str(), 0700) != 0) fail("mkdir " + own.string());
    return std::shared_ptr<File>(new File(own / name));
}

File::~File() {
    std::error_code ignored;
    std::filesystem::remove_all(path_.parent_path(), ignored);
}

}  // namespace Scratch
