#pragma once
// A folder sent as one file: a ZIP archive made while it is sent, never
// written to disk. Its single top entry is the folder; entries are stored
// (not deflated), names are UTF-8, sizes past 4 GiB get zip64 records, and
// each file's CRC-32 follows its data in a data descriptor, so the folder is
// read once, as it goes out.
//
// The layout is fixed when the archive is planned (entry order, times,
// attributes, sizes), so its exact length is known before the first byte and
// any offset can be produced again: a resumed transfer continues inside a
// header, a file or the central directory with the very bytes the first
// attempt sent. A file that changed since the plan (its size, time or
// identity) fails the send with a message rather than a corrupt archive.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transfer/Model.h"
#include "transfer/PosixFile.h"
#include "transfer/ReadAhead.h"

namespace Transfer {

namespace Zip {
struct Entry;
struct Segment;
}  // namespace Zip

class FolderArchive : public ByteSource {
public:
    // Lists the folder (links are entries, not followed; sockets, pipes and
    // devices are left out) and lays the archive out. Throws
    // std::system_error when the folder or a file in it cannot be read.
    static std::shared_ptr<FolderArchive> plan(const std::filesystem::path& folder);

    std::int64_t size() const { return size_; }
    // When the folder was listed for this plan.
    std::chrono::steady_clock::time_point planned() const { return planned_; }
    std::size_t readAt(std::int64_t offset, std::span<std::uint8_t> out) override;
    void pause() override;

private:
    using Entry = Zip::Entry;
    using Segment = Zip::Segment;

    FolderArchive() = default;

    // Listing the folder (FolderArchive.cpp).
    // `readable`: whether a regular file may be read, looked at by the caller.
    // `path` is needed only for a link, whose target is read from it.
    void add(const std::filesystem::path& path, std::string relative, const std::string& name, const struct stat& info,
             bool readable);
    void addTree(const std::filesystem::path& folder, const std::string& relative, const std::string& name);

    // Reading it as the archive (FolderArchiveReader.cpp).
    std::size_t readSegment(const Segment& segment, std::int64_t within, std::span<std::uint8_t> out);
    std::size_t readData(Entry& entry, std::int64_t within, std::span<std::uint8_t> out);
    void hashUpTo(Entry& entry, std::int64_t end);
    PosixFile& openData(std::size_t index);
    // A file opened as planned; throws when it is no longer what was planned.
    PosixFile openChecked(const Entry& entry) const;
    // A small file's bytes, read ahead with the files after it; null for
    // the others, and when reading ahead is not worth it.
    const Bytes* readAhead(std::size_t index);
    // A file with data small enough to be read ahead whole.
    static bool readAheadable(const Entry& entry);
    Bytes readWhole(std::size_t index) const;
    const Bytes& centralDirectory();
    [[noreturn]] void changed(const Entry& entry) const;
    // Closes the open file and stops reading ahead. Under `mutex_`.
    void letGo();

    std::filesystem::path folder_;
    std::vector<Entry> entries_;
    std::vector<Segment> segments_;
    std::int64_t size_ = 0;
    std::chrono::steady_clock::time_point planned_;
    std::int64_t centralOffset_ = 0;
    std::mutex mutex_;  // one read at a time: the CRCs and the open file are shared
    std::optional<Bytes> central_;
    std::optional<std::size_t> openIndex_;
    std::optional<PosixFile> openFile_;
    std::size_t smallFiles_ = 0;
    std::size_t readAheadAt_ = 0;  // the file taken from readAhead_ last
    std::optional<std::size_t> heldIndex_;
    Bytes held_;                            // that file's bytes
    std::unique_ptr<ReadAhead> readAhead_;  // last: its helpers read the entries
};

}  // namespace Transfer
