/*
 * Writes a folder into a ZIP file through libarchive. pack sets up the writer, addTree goes down
 * the folders, and addEntry writes the header, data and end of each entry in the order libarchive
 * expects. Failures travel up as exceptions to pack, which alone removes the unfinished archive.
 */
#include "platform/Zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/Owned.h"

namespace Zip {
namespace {

using Writer = Owned<archive, archive_write_free>;
using Entry = Owned<archive_entry, archive_entry_free>;

// libarchive's codes fall below zero as they get worse, so warnings pass and only what is worse
// throws.
void check(archive* handle, int status) {
    if (status < ARCHIVE_WARN) {
        const char* text = archive_error_string(handle);
        throw std::runtime_error(text ? text : "libarchive");
    }
}

void copyData(archive* handle, const std::filesystem::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + file.string());
        if (n == 0) return;
        // A negative result of any degree ends the packing here, a warning included, since the
        // entry's data would be incomplete.
        if (archive_write_data(handle, buffer.data(), static_cast<size_t>(n)) < 0) check(handle, ARCHIVE_FATAL);
    }
}

void addEntry(archive* handle, const std::filesystem::path& path, const std::string& name) {
    struct stat info {};
    // lstat describes a link itself rather than its target, which the link branch below depends
    // on.
    if (::lstat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), "lstat " + path.string());
    Entry entry(archive_entry_new());
    archive_entry_copy_stat(entry.get(), &info);
    if (S_ISDIR(info.st_mode)) {
        archive_entry_set_pathname_utf8(entry.get(), (name + "/").c_str());
    } else {
        archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    }
    if (S_ISLNK(info.st_mode)) {
        archive_entry_set_symlink_utf8(entry.get(), std::filesystem::read_symlink(path).c_str());
        // A link is stored as its target's path with no data, so the size copied from lstat must
        // be cleared before the header is written.
        archive_entry_set_size(entry.get(), 0);
    } else if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        return;  // sockets, pipes and devices have no content to send
    }
    check(handle, archive_write_header(handle, entry.get()));
    if (S_ISREG(info.st_mode)) copyData(handle, path);
    check(handle, archive_write_finish_entry(handle));
}

void addTree(archive* handle, const std::filesystem::path& folder, const std::string& name) {
    addEntry(handle, folder, name);
    std::vector<std::filesystem::directory_entry> children;
    for (const auto& child : std::filesystem::directory_iterator(folder)) children.push_back(child);
    // The directory iterator promises no order; sorting makes the order of entries repeatable.
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
        std::string childName = name + "/" + child.path().filename().string();
        // is_directory follows links, so without the second test a link to a parent folder would
        // be descended into again and again.
        if (child.is_directory() && !child.is_symlink()) {
            addTree(handle, child.path(), childName);
        } else {
            addEntry(handle, child.path(), childName);
        }
    }
}

}  // namespace

void pack(const std::filesystem::path& folder, const std::filesystem::path& archivePath) {
    Writer writer(archive_write_new());
    archive* handle = writer.get();
    try {
        check(handle, archive_write_set_format_zip(handle));
        check(handle, archive_write_set_options(handle, "zip:hdrcharset=UTF-8,zip:compression=store"));
        check(handle, archive_write_open_filename(handle, archivePath.c_str()));
        std::filesystem::path clean = folder.lexically_normal();
        // "/a/b/" has an empty last part, which would leave the top entry nameless; its parent
        // path "/a/b" gives "b".
        if (!clean.has_filename()) clean = clean.parent_path();
        addTree(handle, clean, clean.filename().string());
        // Closing writes the ZIP's central directory, so it is done here, where its failure can
        // still be reported.
        check(handle, archive_write_close(handle));
    } catch (...) {
        // The writer lets go of the file before it is removed.
        writer.reset();
        std::error_code ignored;
        std::filesystem::remove(archivePath, ignored);
        throw;
    }
}

}  // namespace Zip
