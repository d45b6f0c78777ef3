/*
 * Plans the archive of a folder: addTree() walks the tree depth first, add() turns what it finds
 * into entries, and plan() has them laid out once the list is complete. File contents are not read
 * here; only the details a later read needs are recorded. Any file or folder that cannot be
 * examined ends the whole plan with an exception, so no partial archive is returned.
 */
#include "transfer/FolderArchive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/Threads.h"
#include "platform/Unicode.h"
#include "transfer/ZipLayout.h"

namespace Transfer {
namespace {

[[noreturn]] void unreadable(const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), path.string());
}

// The names in `folder` but "." and "..", sorted.
std::vector<std::string> sortedNames(DIR* listing, const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // readdir() returns null both at the end and on an error; only errno tells them apart, so it
    // has to start at zero.
    errno = 0;
    while (const dirent* child = ::readdir(listing)) {
        std::string_view name(child->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) unreadable(folder);
    // Directory order is up to the file system. Sorting gives an unchanged folder the same entry
    // order in every plan.
    std::sort(names.begin(), names.end());
    return names;
}

// What one look at a name found. `error` keeps the errno value, because errno belongs to the
// thread that made the call.
struct Looked {
    struct stat info {};
    int error = 0;
    bool readable = true;
};

// Each file costs system calls that wait on the kernel alone: in a large
// folder a few threads look at them at once, relative to the folder (one
// name to look up per file instead of its whole path).
std::vector<Looked> lookAt(int folder, const std::vector<std::string>& names) {
    // Sized up front, so each thread writes only the slots of its own stretch and no lock is
    // needed.
    std::vector<Looked> looked(names.size());
    Threads::inStretches(names.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            Looked& child = looked[i];
            if (::fstatat(folder, names[i].c_str(), &child.info, AT_SYMLINK_NOFOLLOW) != 0) {
                child.error = errno;
            } else if (S_ISREG(child.info.st_mode)) {
                child.readable = ::faccessat(folder, names[i].c_str(), R_OK, 0) == 0;
            }
        }
    });
    return looked;
}

}  // namespace

std::shared_ptr<FolderArchive> FolderArchive::plan(const std::filesystem::path& folder) {
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<FolderArchive> archive(new FolderArchive());
    std::filesystem::path clean = folder.lexically_normal();
    // A normalized "/a/b/" keeps its trailing slash and has an empty file name; its parent path is
    // "/a/b", which supplies the name "b" for the top entry.
    if (!clean.has_filename()) clean = clean.parent_path();
    archive->folder_ = clean;
    archive->planned_ = std::chrono::steady_clock::now();
    archive->addTree(clean, "", Unicode::validUTF8(clean.filename().string()));
    Zip::Layout layout = Zip::layOut(archive->entries_);
    archive->segments_ = std::move(layout.segments);
    archive->centralOffset_ = layout.centralOffset;
    archive->size_ = layout.size;
    return archive;
}

void FolderArchive::add(const std::filesystem::path& path, std::string relative, const std::string& name,
                        const struct stat& info, bool readable) {
    Entry entry;
    entry.relative = std::move(relative);
    entry.mode = info.st_mode;
    entry.mtime = info.st_mtim.tv_sec;
    entry.mtimeExact = info.st_mtim;
    entry.device = info.st_dev;
    entry.inode = info.st_ino;
    if (S_ISDIR(info.st_mode)) {
        entry.kind = Entry::Kind::folder;
        // In a ZIP archive a trailing slash marks a folder.
        entry.name = name + "/";
    } else if (S_ISLNK(info.st_mode)) {
        entry.kind = Entry::Kind::link;
        entry.name = name;
        // A link's content is the text of its target, so its size and CRC are known now: "../a"
        // gives 4 bytes. Setting `hashed` to the size marks the CRC as complete.
        entry.target = std::filesystem::read_symlink(path).string();
        entry.size = static_cast<std::int64_t>(entry.target.size());
        entry.crc = static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(entry.target.data()), static_cast<uInt>(entry.target.size())));
        entry.hashed = entry.size;
    } else if (S_ISREG(info.st_mode)) {
        if (!readable) unreadable(folder_ / entry.relative);
        entry.kind = Entry::Kind::file;
        entry.name = name;
        entry.size = info.st_size;
    } else {
        return;  // sockets, pipes and devices have no content to send
    }
    // Must come before the move, which empties the entry's strings.
    if (readAheadable(entry)) ++smallFiles_;
    entries_.push_back(std::move(entry));
}

void FolderArchive::addTree(const std::filesystem::path& folder, const std::string& relative, const std::string& name) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) unreadable(folder);
    // The folder goes in before its children, so the top folder is the first entry.
    add(folder, relative, name, info, true);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing) unreadable(folder);
    const std::vector<std::string> children = sortedNames(listing.get(), folder);
    const std::vector<Looked> looked = lookAt(::dirfd(listing.get()), children);
    // Empty at the top, so relative paths have no leading slash: "a.txt" there, "sub/a.txt" one
    // level down.
    const std::string prefix = relative.empty() ? "" : relative + "/";
    for (std::size_t i = 0; i < children.size(); ++i) {
        const std::string& child = children[i];
        const Looked& what = looked[i];
        // Only the name in the archive is made valid UTF-8. The relative path keeps the bytes from
        // the disk, which are needed to find the file again.
        std::string childName = name + "/" + Unicode::validUTF8(child);
        if (what.error != 0) {
            // unreadable() takes its reason from errno, so the value saved by the looking thread
            // is put back first.
            errno = what.error;
            unreadable(folder / child);
        }
        if (S_ISDIR(what.info.st_mode)) {
            addTree(folder / child, prefix + child, childName);
        } else if (S_ISLNK(what.info.st_mode)) {
            add(folder / child, prefix + child, childName, what.info, true);
        } else {
            // A file's whole path is made only when it is read.
            add({}, prefix + child, childName, what.info, what.readable);
        }
    }
}

}  // namespace Transfer
