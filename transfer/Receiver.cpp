/*
 * Works out a volume's free bytes as blocks available to unprivileged users times the fragment
 * size.
 */
#include "transfer/Receiver.h"

#include <sys/statvfs.h>

std::optional<std::int64_t> Receiver::freeSpace(const std::filesystem::path& folder) const {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}
