#pragma once
// The folder of part files, used only through a descriptor held open on it.
// The save folder may be shared with other people (a group folder, a network
// share): a link planted under a predictable part name must never lead a
// transfer to write, or later move, anything outside this folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "platform/FileDescriptor.h"
#include "transfer/PosixFile.h"

namespace Transfer {

class PartsFolder {
public:
    // Creates the folder with its parents when missing; throws the system's
    // error when it cannot, or when the folder itself is a symbolic link.
    explicit PartsFolder(std::filesystem::path path);

    // Which file a part is on its device, to tell it apart from another one
    // later put under the same name.
    struct FileId {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const FileId&) const = default;
    };
    // An open part and what it was when it was opened.
    struct Part {
        PosixFile file;
        FileId id;
        std::int64_t size = 0;
    };

    const std::filesystem::path& path() const { return path_; }
    // The bytes a part already holds: its length when it is a regular file of
    // ours, otherwise 0 (it will be discarded when opened).
    std::int64_t held(const std::string& name) const;
    // The names in the folder now: an offer of many files looks up only the
    // parts that exist, instead of asking the file system once per file.
    std::unordered_set<std::string> names() const;
    // Opens a part for writing, creating it when missing. Never follows a
    // link: whatever sits under the name that is not a regular file of ours
    // is removed and a fresh file made in its place.
    Part open(const std::string& name) const;
    // Whether `name` still is the very file `id` that we wrote.
    bool holds(const std::string& name, FileId id) const;
    // Whether `name` is a part of ours of `size` bytes that was committed
    // (it has its placed name as a second one) and not yet removed.
    bool committed(const std::string& name, std::int64_t size) const;
    // Removes a part once its file is recorded where it went.
    void remove(const std::string& name) const;

private:
    std::filesystem::path path_;
    FileDescriptor folder_;
};

}  // namespace Transfer
