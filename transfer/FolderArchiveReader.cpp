// Reading the planned folder as its archive: headers and records made on
// demand, file data checked against the plan, small files read ahead.
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "platform/Unicode.h"
#include "transfer/FolderArchive.h"
#include "transfer/ZipLayout.h"
#include "wire/ZintError.h"

namespace Transfer {
namespace {

constexpr std::size_t hashBlock = 1 << 20;

}  // namespace

// Drops the name up to its first slash, so "photos/a/b.txt" is shown as "a/b.txt". A name without
// a slash is shown whole, since npos + 1 wraps to 0.
[[noreturn]] void FolderArchive::changed(const Entry& entry) const {
    std::string shown = entry.name.substr(entry.name.find('/') + 1);
    throw ZintError("Файл «" + shown + "» в папке «" + Unicode::validUTF8(folder_.filename().string()) +
                    "» изменился после начала отправки. Отправьте папку заново");
}

PosixFile FolderArchive::openChecked(const Entry& entry) const {
    std::optional<PosixFile> file;
    try {
        file.emplace(PosixFile::openForReading((folder_ / entry.relative).c_str(), entry.name));
    } catch (const std::system_error&) {
        changed(entry);
    }
    // The bytes sent before, or about to be, must be the planned ones.
    struct stat now = file->status();
    // Size and time alone would miss a file swapped for another of the same length and time; inode
    // and device tell those apart. The time is compared to the nanosecond.
    if (now.st_size != entry.size || now.st_ino != entry.inode || now.st_dev != entry.device ||
        now.st_mtim.tv_sec != entry.mtimeExact.tv_sec || now.st_mtim.tv_nsec != entry.mtimeExact.tv_nsec)
        changed(entry);
    return std::move(*file);
}

PosixFile& FolderArchive::openData(std::size_t index) {
    if (openIndex_ == index) return *openFile_;
    // Both are cleared before the open: if openChecked throws, openIndex_ must not name a file
    // that is gone.
    openFile_.reset();
    openIndex_.reset();
    openFile_.emplace(openChecked(entries_[index]));
    openIndex_ = index;
    return *openFile_;
}

bool FolderArchive::readAheadable(const Entry& entry) {
    return entry.kind == Entry::Kind::file && entry.size > 0 && entry.size <= ReadAhead::smallFile;
}

// Opens a file of its own instead of going through openData, so openFile_ and openIndex_ stay as
// they are while files are read ahead. Fewer bytes than planned count as a change.
Bytes FolderArchive::readWhole(std::size_t index) const {
    const Entry& entry = entries_[index];
    PosixFile file = openChecked(entry);
    Bytes bytes(static_cast<std::size_t>(entry.size));
    if (file.readAt(0, bytes) != bytes.size()) changed(entry);
    return bytes;
}

// A null result sends readData down the ordinary path through openData. Otherwise the pointer
// leads to held_ and holds good until another file is taken or letGo runs.
const Bytes* FolderArchive::readAhead(std::size_t index) {
    const Entry& entry = entries_[index];
    if (!readAheadable(entry)) return nullptr;
    if (heldIndex_ == index) return &held_;
    if (smallFiles_ < ReadAhead::worthFrom) return nullptr;
    // A read behind the files already taken starts over from there (a new
    // attempt of the send).
    if (!readAhead_ || index < readAheadAt_) {
        readAhead_.reset();
        readAhead_ = std::make_unique<ReadAhead>(
            index, entries_.size(), [this](std::size_t i) { return readAheadable(entries_[i]); },
            [this](std::size_t i) { return readWhole(i); });
    }
    readAheadAt_ = index;
    std::optional<Bytes> bytes = readAhead_->take(index);
    if (!bytes) return nullptr;
    held_ = std::move(*bytes);
    heldIndex_ = index;
    return &held_;
}

// entry.crc covers the first entry.hashed bytes, and this extends it to end. With 0 hashed and end
// at 2.5 MiB, full reads take 1, 1 and 0.5 MiB; a short read just adds a round.
void FolderArchive::hashUpTo(Entry& entry, std::int64_t end) {
    if (entry.hashed >= end) return;
    // The index comes from the entry's address, so entry must be an element of entries_, not a
    // copy.
    PosixFile& file = openData(static_cast<std::size_t>(&entry - entries_.data()));
    Bytes block(static_cast<std::size_t>(std::min<std::int64_t>(hashBlock, end - entry.hashed)));
    while (entry.hashed < end) {
        auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), end - entry.hashed));
        std::size_t got = file.readAt(entry.hashed, std::span(block).first(want));
        // Nothing read before end means the file got shorter; without the throw the loop would not
        // finish.
        if (got == 0) changed(entry);
        entry.crc = static_cast<std::uint32_t>(::crc32(entry.crc, block.data(), static_cast<uInt>(got)));
        entry.hashed += static_cast<std::int64_t>(got);
    }
}

std::size_t FolderArchive::readData(Entry& entry, std::int64_t within, std::span<std::uint8_t> out) {
    if (entry.kind == Entry::Kind::link) {
        auto count = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), entry.size - within));
        std::copy_n(entry.target.data() + within, count, out.data());
        return count;
    }
    const auto index = static_cast<std::size_t>(&entry - entries_.data());
    if (const Bytes* whole = readAhead(index)) {
        // A resumed send can start inside the file: with 100 bytes hashed and a read at 300, bytes
        // 100 to 299 go into the CRC first.
        if (entry.hashed < within) {
            entry.crc = static_cast<std::uint32_t>(
                ::crc32(entry.crc, whole->data() + entry.hashed, static_cast<uInt>(within - entry.hashed)));
            entry.hashed = within;
        }
        auto count = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), entry.size - within));
        std::copy_n(whole->data() + within, count, out.data());
        // Here hashed is at least within. If it is larger, these bytes are being read again and
        // the CRC is left alone, as adding them twice would spoil it.
        if (within == entry.hashed) {
            entry.crc = static_cast<std::uint32_t>(::crc32(entry.crc, out.data(), static_cast<uInt>(count)));
            entry.hashed += static_cast<std::int64_t>(count);
        }
        return count;
    }
    // A resumed transfer may start past bytes this run never read: their
    // CRC is worked out first.
    hashUpTo(entry, within);
    PosixFile& file = openData(index);
    std::size_t got = file.readAt(within, out);
    if (got == 0) changed(entry);
    if (within == entry.hashed) {
        entry.crc = static_cast<std::uint32_t>(::crc32(entry.crc, out.data(), static_cast<uInt>(got)));
        entry.hashed += static_cast<std::int64_t>(got);
    }
    return got;
}

const Bytes& FolderArchive::centralDirectory() {
    if (central_) return *central_;
    // The directory carries CRCs, so files whose data was skipped or partly read are read to their
    // end here. The result is kept for later calls.
    for (Entry& entry : entries_)
        if (entry.kind != Entry::Kind::folder) hashUpTo(entry, entry.size);
    central_ = Zip::centralDirectory(entries_, centralOffset_);
    return *central_;
}

std::size_t FolderArchive::readSegment(const Segment& segment, std::int64_t within, std::span<std::uint8_t> out) {
    auto copyFrom = [&](const Bytes& bytes) {
        auto count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(out.size()),
                                                                     static_cast<std::int64_t>(bytes.size()) - within));
        std::copy_n(bytes.data() + within, count, out.data());
        return count;
    };
    Entry& entry = entries_[segment.entry];
    switch (segment.kind) {
    case Segment::Kind::header:
        return copyFrom(Zip::localHeader(entry));
    case Segment::Kind::data:
        return readData(entry, within,
                        out.first(static_cast<std::size_t>(
                            std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), segment.length - within))));
    case Segment::Kind::descriptor:
        // The descriptor holds the CRC of the whole data, so hashing must be complete before it is
        // made.
        hashUpTo(entry, entry.size);
        return copyFrom(Zip::descriptor(entry));
    case Segment::Kind::central:
        return copyFrom(centralDirectory());
    }
    return 0;
}

std::size_t FolderArchive::readAt(std::int64_t offset, std::span<std::uint8_t> out) {
    std::lock_guard guard(mutex_);
    std::size_t done = 0;
    while (done < out.size() && offset < size_) {
        // Finds the first segment that starts past offset and steps back one. With starts 0, 50
        // and 1050, offset 50 gives the segment at 50. segments_ must be sorted and begin at 0, or
        // found - 1 would point before the first.
        auto found = std::upper_bound(segments_.begin(), segments_.end(), offset,
                                      [](std::int64_t at, const Segment& segment) { return at < segment.offset; });
        const Segment& segment = *(found - 1);
        std::size_t got = readSegment(segment, offset - segment.offset, out.subspan(done));
        done += got;
        offset += static_cast<std::int64_t>(got);
    }
    // At the end nothing is needed any more.
    if (offset >= size_) letGo();
    return done;
}

void FolderArchive::pause() {
    std::lock_guard guard(mutex_);
    letGo();
}

// Callers hold mutex_. The CRCs and the finished directory stay, so a later read only has to open
// files again. heldIndex_ goes together with held_, or readAhead would hand out an empty buffer.
void FolderArchive::letGo() {
    openFile_.reset();
    openIndex_.reset();
    heldIndex_.reset();
    held_ = Bytes();
    readAhead_.reset();
}

}  // namespace Transfer
