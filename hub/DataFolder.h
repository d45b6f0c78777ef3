#pragma once
// The --data folder: the TLS key and certificate, and the SQLite store.
#include <filesystem>

namespace Hub {

class DataFolder {
public:
    // Makes the folder when missing, readable by its owner only (it holds the
    // TLS key and the accounts' hashes). An existing folder keeps the
    // permissions its owner gave it.
    explicit DataFolder(std::filesystem::path path);
    ~DataFolder();
    DataFolder(const DataFolder&) = delete;
    DataFolder& operator=(const DataFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Holds the folder's lock file for the life of this object, so that a
    // second server on the same SQLite store stops at once with a clear
    // message instead of answering "database is locked". Throws
    // std::runtime_error with that message.
    void lockForServing();

private:
    std::filesystem::path path_;
    int lock_ = -1;
};

}  // namespace Hub
