#pragma once
// Files read and written with plain POSIX calls at explicit offsets, so a
// helper thread can work on one chunk while the caller handles the next.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "transfer/Model.h"

class PosixFile {
public:
    // Read-only; throws std::system_error naming `shownName`.
    static PosixFile openForReading(const char* path, const std::string& shownName);
    // Takes over an open descriptor.
    static PosixFile adopt(int fd, std::string shownName) { return PosixFile(fd, std::move(shownName)); }

    PosixFile(PosixFile&& other) noexcept;
    PosixFile& operator=(PosixFile&& other) noexcept;
    PosixFile(const PosixFile&) = delete;
    PosixFile& operator=(const PosixFile&) = delete;
    ~PosixFile();

    // Up to `out.size()` bytes from `offset`; fewer only at the end of file.
    std::size_t readAt(std::int64_t offset, std::span<uint8_t> out) const;
    void writeAt(std::int64_t offset, std::span<const uint8_t> bytes) const;
    void truncate(std::int64_t length) const;
    // What the open file is now (fstat); throws std::system_error.
    struct stat status() const;
    // Its size and modification time now; unknown when fstat fails.
    Stamp stamp() const;
    // Reports what the kernel says on close (a late write error, for one).
    void close();

private:
    PosixFile(int fd, std::string shownName) : fd_(fd), shownName_(std::move(shownName)) {}
    [[noreturn]] void fail(const char* what) const;

    int fd_ = -1;
    std::string shownName_;
};
