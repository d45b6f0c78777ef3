/*
 * Makes the data folder on construction and, when asked, takes an exclusive flock on a file inside
 * it. The lock lives as long as the descriptor in lock_, which the destructor closes, so a
 * hub.lock left on disk that no process holds open blocks nobody.
 */
#include "hub/DataFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Hub {

DataFolder::DataFolder(std::filesystem::path path) : path_(std::move(path)) {
    if (std::filesystem::is_directory(path_)) return;
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
    // Only this last folder gets 0700; missing parents are made with the default permissions.
    // EEXIST passes because another process may have made the folder since the check above.
    if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("не удалось создать папку «" + path_.string() + "»: " + std::strerror(errno));
    }
}

DataFolder::~DataFolder() {
    if (lock_ >= 0) ::close(lock_);
}

void DataFolder::lockForServing() {
    std::filesystem::path file = path_ / "hub.lock";
    // Opened without O_TRUNC, since the file may hold the running server's PID, read below when
    // the lock is taken.
    lock_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0) throw std::runtime_error("не открывается «" + file.string() + "»: " + std::strerror(errno));
    if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        char holder[32] = {};
        ssize_t got = ::pread(lock_, holder, sizeof holder - 1, 0);
        // The file is empty if the holder has locked it but not yet written its PID.
        std::string pid = got > 0 ? std::string(holder, static_cast<size_t>(got)) : "?";
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        throw std::runtime_error("папку «" + path_.string() + "» уже обслуживает другой процесс quorvel-hub (PID " +
                                 pid +
                                 "). Два сервера на одной базе SQLite не работают: остановите тот или, чтобы "
                                 "серверов было несколько, храните данные в PostgreSQL (--database)");
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    // Truncated first, or a shorter PID would leave old digits behind: "678\n" over "12345\n"
    // would read "678\n5\n".
    if (::ftruncate(lock_, 0) != 0 || ::pwrite(lock_, pid.data(), pid.size(), 0) < 0) {
        // The PID only makes the message above clearer; the lock is what counts.
    }
}

}  // namespace Hub
