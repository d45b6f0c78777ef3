/*
 * Wraps one POSIX descriptor and reads or writes it at explicit offsets, leaving the descriptor's
 * own file position alone. Moving hands the descriptor on and leaves -1 behind, which means there
 * is nothing to close. Failures in opening, reading, writing and an explicit close become
 * std::system_error with errno and the shown name; stamp and the destructor stay silent.
 */
#include "transfer/PosixFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    int code = errno;
    throw std::system_error(code, std::generic_category(), what);
}

}  // namespace

PosixFile PosixFile::openForReading(const char* path, const std::string& shownName) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwErrno("Не удалось открыть файл «" + shownName + "»");
    return PosixFile(fd, shownName);
}

PosixFile::PosixFile(PosixFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), shownName_(std::move(other.shownName_)) {}

PosixFile& PosixFile::operator=(PosixFile&& other) noexcept {
    // Without this check a self-assignment would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        shownName_ = std::move(other.shownName_);
    }
    return *this;
}

PosixFile::~PosixFile() {
    if (fd_ >= 0) ::close(fd_);
}

void PosixFile::fail(const char* what) const {
    // Saved first, because building the message below may allocate and change errno.
    int code = errno;
    throw std::system_error(code, std::generic_category(), std::string(what) + " «" + shownName_ + "»");
}

std::size_t PosixFile::readAt(std::int64_t offset, std::span<uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        // Short reads are continued: if 100 bytes are wanted and 60 arrive, the next call asks for
        // 40 at offset + 60.
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, offset + static_cast<std::int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("Не удалось прочитать файл");
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void PosixFile::writeAt(std::int64_t offset, std::span<const uint8_t> bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, offset + static_cast<std::int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("Не удалось записать файл");
        done += static_cast<std::size_t>(n);
    }
}

void PosixFile::truncate(std::int64_t length) const {
    if (::ftruncate(fd_, length) != 0) fail("Не удалось записать файл");
}

struct stat PosixFile::status() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) fail("Не удалось прочитать файл");
    return info;
}

Stamp PosixFile::stamp() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return {};
    return {info.st_size, std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
}

void PosixFile::close() {
    // Given up before the call, so that after a failed close the destructor does not close the
    // same number again, which may by then belong to another file.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) fail("Не удалось сохранить файл");
}
