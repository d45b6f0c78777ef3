#include "transfer/FolderArchive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>

#include "platform/Threads.h"
#include "platform/Unicode.h"
#include "wire/ZintError.h"

namespace Transfer {
namespace {

constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::uint32_t descriptorSignature = 0x08074b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t end64Signature = 0x06064b50;
constexpr std::uint32_t locator64Signature = 0x07064b50;
constexpr std::uint16_t utf8Flag = 0x0800;
constexpr std::uint16_t descriptorFlag = 0x0008;
constexpr std::uint16_t madeByUnix = (3 << 8) | 30;
constexpr std::uint32_t max32 = 0xFFFFFFFF;
constexpr std::uint16_t max16 = 0xFFFF;
constexpr std::size_t hashBlock = 1 << 20;

void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put64(Bytes& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

std::uint32_t clamp32(std::int64_t value) { return value >= max32 ? max32 : static_cast<std::uint32_t>(value); }

// MS-DOS date and time in local time, as zip tools show them; before 1980
// they cannot go, so such times become 1980-01-01.
std::pair<std::uint16_t, std::uint16_t> dosTime(std::int64_t seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!::localtime_r(&when, &local) || local.tm_year < 80) return {0, (0 << 9) | (1 << 5) | 1};
    if (local.tm_year > 207) local.tm_year = 207;
    auto time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    auto date = static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    return {time, date};
}

// The modification time as Unix seconds ("UT", local and central alike).
void putTime(Bytes& out, std::int64_t seconds) {
    put16(out, 0x5455);
    put16(out, 5);
    out.push_back(1);
    put32(out, static_cast<std::uint32_t>(std::clamp<std::int64_t>(seconds, INT32_MIN, INT32_MAX)));
}

[[noreturn]] void unreadable(const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), path.string());
}

}  // namespace

struct FolderArchive::Entry {
    enum class Kind { folder, file, link } kind;
    std::string name;       // inside the archive, UTF-8
    std::string relative;   // below the folder, as the file system spells it ("" for the folder itself)
    std::int64_t size = 0;  // of the stored data
    mode_t mode = 0;
    std::int64_t mtime = 0;
    struct timespec mtimeExact {};
    dev_t device = 0;
    ino_t inode = 0;
    std::string target;       // a link's, which is its data
    std::int64_t offset = 0;  // of its local header
    bool zip64 = false;       // sizes past 32 bits: zip64 extra and a 64-bit descriptor
    // The CRC-32 of the data from its start up to `hashed`; the descriptor
    // and the central directory need it whole.
    std::uint32_t crc = 0;
    std::int64_t hashed = 0;
};

struct FolderArchive::Segment {
    enum class Kind { header, data, descriptor, central } kind;
    std::int64_t offset;
    std::int64_t length;
    std::size_t entry;
};

std::shared_ptr<FolderArchive> FolderArchive::plan(const std::filesystem::path& folder) {
    std::shared_ptr<FolderArchive> archive(new FolderArchive());
    std::filesystem::path clean = folder.lexically_normal();
    if (!clean.has_filename()) clean = clean.parent_path();
    archive->folder_ = clean;
    archive->planned_ = std::chrono::steady_clock::now();
    archive->addTree(clean, "", Unicode::validUTF8(clean.filename().string()));
    archive->layOut();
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
        entry.name = name + "/";
    } else if (S_ISLNK(info.st_mode)) {
        entry.kind = Entry::Kind::link;
        entry.name = name;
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
    if (readAheadable(entry)) ++smallFiles_;
    entries_.push_back(std::move(entry));
}

void FolderArchive::addTree(const std::filesystem::path& folder, const std::string& relative, const std::string& name) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) unreadable(folder);
    add(folder, relative, name, info, true);
    // What the folder holds is looked at relative to it: one name to look up
    // per file instead of its whole path, which counts with thousands of files.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing) unreadable(folder);
    std::vector<std::string> children;
    errno = 0;
    while (const dirent* child = ::readdir(listing.get())) {
        std::string_view childName(child->d_name);
        if (childName != "." && childName != "..") children.emplace_back(childName);
    }
    if (errno != 0) unreadable(folder);
    std::sort(children.begin(), children.end());
    // Each file costs system calls that wait on the kernel alone: in a large
    // folder a few threads look at them at once.
    const int at = ::dirfd(listing.get());
    struct Looked {
        struct stat info {};
        int error = 0;
        bool readable = true;
    };
    std::vector<Looked> looked(children.size());
    Threads::inStretches(children.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            Looked& child = looked[i];
            if (::fstatat(at, children[i].c_str(), &child.info, AT_SYMLINK_NOFOLLOW) != 0) {
                child.error = errno;
            } else if (S_ISREG(child.info.st_mode)) {
                child.readable = ::faccessat(at, children[i].c_str(), R_OK, 0) == 0;
            }
        }
    });
    const std::string prefix = relative.empty() ? "" : relative + "/";
    for (std::size_t i = 0; i < children.size(); ++i) {
        const std::string& child = children[i];
        const Looked& what = looked[i];
        std::string childName = name + "/" + Unicode::validUTF8(child);
        if (what.error != 0) {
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

Bytes FolderArchive::localHeader(const Entry& entry) {
    const bool hasData = entry.kind != Entry::Kind::folder;
    auto [time, date] = dosTime(entry.mtime);
    Bytes h;
    put32(h, localSignature);
    put16(h, entry.zip64 ? 45 : entry.kind == Entry::Kind::folder ? 20 : 10);
    put16(h, static_cast<std::uint16_t>(utf8Flag | (hasData ? descriptorFlag : 0)));
    put16(h, 0);  // stored
    put16(h, time);
    put16(h, date);
    put32(h, 0);  // the CRC follows the data
    put32(h, entry.zip64 ? max32 : static_cast<std::uint32_t>(entry.size));
    put32(h, entry.zip64 ? max32 : static_cast<std::uint32_t>(entry.size));
    put16(h, static_cast<std::uint16_t>(std::min<std::size_t>(entry.name.size(), max16)));
    put16(h, static_cast<std::uint16_t>(9 + (entry.zip64 ? 20 : 0)));
    append(h, std::string_view(entry.name).substr(0, max16));
    putTime(h, entry.mtime);
    if (entry.zip64) {
        put16(h, 0x0001);
        put16(h, 16);
        put64(h, static_cast<std::uint64_t>(entry.size));
        put64(h, static_cast<std::uint64_t>(entry.size));
    }
    return h;
}

void FolderArchive::layOut() {
    // A header, the data and a descriptor per file: no growing on the way.
    segments_.reserve(entries_.size() * 3 + 1);
    std::int64_t at = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        bool hasData = entry.kind != Entry::Kind::folder;
        entry.offset = at;
        entry.zip64 = entry.size >= max32;
        // Headers are made again whenever they are read: thousands of them
        // would otherwise sit in memory for the whole send.
        const auto headerSize = static_cast<std::int64_t>(30 + std::min<std::size_t>(entry.name.size(), max16) + 9 +
                                                          (entry.zip64 ? 20 : 0));
        segments_.push_back({Segment::Kind::header, at, headerSize, i});
        at += headerSize;
        if (!hasData) continue;
        if (entry.size > 0) segments_.push_back({Segment::Kind::data, at, entry.size, i});
        at += entry.size;
        std::int64_t descriptorSize = entry.zip64 ? 24 : 16;
        segments_.push_back({Segment::Kind::descriptor, at, descriptorSize, i});
        at += descriptorSize;
    }
    centralOffset_ = at;
    // Its length does not depend on the CRCs, so the whole size is known now.
    std::int64_t central = 0;
    for (const Entry& entry : entries_) {
        bool bigOffset = entry.offset >= max32;
        std::int64_t extra = 9 + ((entry.zip64 || bigOffset) ? 4 + (entry.zip64 ? 16 : 0) + (bigOffset ? 8 : 0) : 0);
        central += 46 + static_cast<std::int64_t>(std::min<std::size_t>(entry.name.size(), max16)) + extra;
    }
    bool zip64End = entries_.size() >= max16 || centralOffset_ >= max32 || central >= max32;
    central += (zip64End ? 56 + 20 : 0) + 22;
    segments_.push_back({Segment::Kind::central, at, central, 0});
    size_ = at + central;
}

[[noreturn]] void FolderArchive::changed(const Entry& entry) const {
    std::string shown = entry.name.substr(entry.name.find('/') + 1);
    throw ZintError("Файл «" + shown + "» в папке «" + Unicode::validUTF8(folder_.filename().string()) +
                    "» изменился после начала отправки. Отправьте папку заново");
}

PosixFile FolderArchive::openChecked(const Entry& entry) const {
    std::optional<PosixFile> file;
    try {
        file.emplace(PosixFile::openForReading(folder_ / entry.relative, entry.name));
    } catch (const std::system_error&) {
        changed(entry);
    }
    // The bytes sent before, or about to be, must be the planned ones.
    struct stat now = file->status();
    if (now.st_size != entry.size || now.st_ino != entry.inode || now.st_dev != entry.device ||
        now.st_mtim.tv_sec != entry.mtimeExact.tv_sec || now.st_mtim.tv_nsec != entry.mtimeExact.tv_nsec)
        changed(entry);
    return std::move(*file);
}

PosixFile& FolderArchive::openData(std::size_t index) {
    if (openIndex_ == index) return *openFile_;
    openFile_.reset();
    openIndex_.reset();
    openFile_.emplace(openChecked(entries_[index]));
    openIndex_ = index;
    return *openFile_;
}

bool FolderArchive::readAheadable(const Entry& entry) {
    return entry.kind == Entry::Kind::file && entry.size > 0 && entry.size <= ReadAhead::smallFile;
}

Bytes FolderArchive::readWhole(std::size_t index) const {
    const Entry& entry = entries_[index];
    PosixFile file = openChecked(entry);
    Bytes bytes(static_cast<std::size_t>(entry.size));
    if (file.readAt(0, bytes) != bytes.size()) changed(entry);
    return bytes;
}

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

void FolderArchive::hashUpTo(Entry& entry, std::int64_t end) {
    if (entry.hashed >= end) return;
    PosixFile& file = openData(static_cast<std::size_t>(&entry - entries_.data()));
    Bytes block(static_cast<std::size_t>(std::min<std::int64_t>(hashBlock, end - entry.hashed)));
    while (entry.hashed < end) {
        auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), end - entry.hashed));
        std::size_t got = file.readAt(entry.hashed, std::span(block).first(want));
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
        if (entry.hashed < within) {
            entry.crc = static_cast<std::uint32_t>(
                ::crc32(entry.crc, whole->data() + entry.hashed, static_cast<uInt>(within - entry.hashed)));
            entry.hashed = within;
        }
        auto count = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), entry.size - within));
        std::copy_n(whole->data() + within, count, out.data());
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

Bytes FolderArchive::descriptor(Entry& entry) {
    hashUpTo(entry, entry.size);
    Bytes out;
    put32(out, descriptorSignature);
    put32(out, entry.crc);
    if (entry.zip64) {
        put64(out, static_cast<std::uint64_t>(entry.size));
        put64(out, static_cast<std::uint64_t>(entry.size));
    } else {
        put32(out, static_cast<std::uint32_t>(entry.size));
        put32(out, static_cast<std::uint32_t>(entry.size));
    }
    return out;
}

const Bytes& FolderArchive::centralDirectory() {
    if (central_) return *central_;
    Bytes out;
    for (Entry& entry : entries_) {
        bool hasData = entry.kind != Entry::Kind::folder;
        if (hasData) hashUpTo(entry, entry.size);
        bool bigOffset = entry.offset >= max32;
        auto [time, date] = dosTime(entry.mtime);
        put32(out, centralSignature);
        put16(out, madeByUnix);
        put16(out, entry.zip64 || bigOffset ? 45 : entry.kind == Entry::Kind::folder ? 20 : 10);
        put16(out, static_cast<std::uint16_t>(utf8Flag | (hasData ? descriptorFlag : 0)));
        put16(out, 0);
        put16(out, time);
        put16(out, date);
        put32(out, entry.crc);
        put32(out, clamp32(entry.size));
        put32(out, clamp32(entry.size));
        put16(out, static_cast<std::uint16_t>(std::min<std::size_t>(entry.name.size(), max16)));
        std::uint16_t zip64Size = static_cast<std::uint16_t>((entry.zip64 ? 16 : 0) + (bigOffset ? 8 : 0));
        put16(out, static_cast<std::uint16_t>(9 + (zip64Size ? 4 + zip64Size : 0)));
        put16(out, 0);  // comment
        put16(out, 0);  // disk
        put16(out, 0);  // internal attributes
        put32(out, static_cast<std::uint32_t>(entry.mode & 0xFFFF) << 16);
        put32(out, clamp32(entry.offset));
        append(out, std::string_view(entry.name).substr(0, max16));
        putTime(out, entry.mtime);
        if (zip64Size) {
            put16(out, 0x0001);
            put16(out, zip64Size);
            if (entry.zip64) {
                put64(out, static_cast<std::uint64_t>(entry.size));
                put64(out, static_cast<std::uint64_t>(entry.size));
            }
            if (bigOffset) put64(out, static_cast<std::uint64_t>(entry.offset));
        }
    }
    auto centralSize = static_cast<std::int64_t>(out.size());
    std::uint64_t count = entries_.size();
    if (count >= max16 || centralOffset_ >= max32 || centralSize >= max32) {
        std::int64_t end64 = centralOffset_ + centralSize;
        put32(out, end64Signature);
        put64(out, 44);
        put16(out, madeByUnix);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, static_cast<std::uint64_t>(centralSize));
        put64(out, static_cast<std::uint64_t>(centralOffset_));
        put32(out, locator64Signature);
        put32(out, 0);
        put64(out, static_cast<std::uint64_t>(end64));
        put32(out, 1);
    }
    put32(out, endSignature);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, max16)));
    put16(out, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, max16)));
    put32(out, clamp32(centralSize));
    put32(out, clamp32(centralOffset_));
    put16(out, 0);
    central_ = std::move(out);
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
        return copyFrom(localHeader(entry));
    case Segment::Kind::data:
        return readData(entry, within,
                        out.first(static_cast<std::size_t>(
                            std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), segment.length - within))));
    case Segment::Kind::descriptor:
        return copyFrom(descriptor(entry));
    case Segment::Kind::central:
        return copyFrom(centralDirectory());
    }
    return 0;
}

std::size_t FolderArchive::readAt(std::int64_t offset, std::span<std::uint8_t> out) {
    std::lock_guard guard(mutex_);
    std::size_t done = 0;
    while (done < out.size() && offset < size_) {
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

void FolderArchive::letGo() {
    openFile_.reset();
    openIndex_.reset();
    heldIndex_.reset();
    held_ = Bytes();
    readAhead_.reset();
}

}  // namespace Transfer
