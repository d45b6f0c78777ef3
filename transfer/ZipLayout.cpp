/*
 * Plans a ZIP archive of uncompressed entries and builds the records that surround their data.
 * layOut has to run first: it sets each entry's offset and zip64 flag, and the record builders
 * read these, so what they produce has exactly the planned length. Sizes stand in the local header
 * already, but the CRC follows the data in a descriptor and is repeated in the central directory.
 * A change to a record's fields needs the same change in the lengths layOut and centralSize add
 * up.
 */
#include "transfer/ZipLayout.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <string_view>
#include <utility>

namespace Transfer::Zip {
namespace {

constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::uint32_t descriptorSignature = 0x08074b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t end64Signature = 0x06064b50;
constexpr std::uint32_t locator64Signature = 0x07064b50;
constexpr std::uint16_t utf8Flag = 0x0800;
constexpr std::uint16_t descriptorFlag = 0x0008;
// The high byte 3 names Unix as the host, which makes readers take the upper half of the external
// attributes as a Unix mode; the low byte 30 is format version 3.0.
constexpr std::uint16_t madeByUnix = (3 << 8) | 30;
constexpr std::uint32_t max32 = 0xFFFFFFFF;
constexpr std::uint16_t max16 = 0xFFFF;

// ZIP numbers are little-endian: 0x0800 goes out as 00 08.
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

// 0xFFFFFFFF itself means that the real value stands in a zip64 field, so a value of exactly that
// size counts as too large too.
std::uint32_t clamp32(std::int64_t value) { return value >= max32 ? max32 : static_cast<std::uint32_t>(value); }

// MS-DOS date and time in local time, as zip tools show them; before 1980
// they cannot go, so such times become 1980-01-01.
std::pair<std::uint16_t, std::uint16_t> dosTime(std::int64_t seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    // tm_year counts from 1900, so 80 is 1980. The date returned here is month 1, day 1 of year 0,
    // the number 33.
    if (!::localtime_r(&when, &local) || local.tm_year < 80) return {0, (0 << 9) | (1 << 5) | 1};
    // The year has seven bits: 207 - 80 = 127 is the largest that fits, the year 2107.
    if (local.tm_year > 207) local.tm_year = 207;
    // Seconds are kept in steps of two: 13:45:30 becomes 26624 + 1440 + 15 = 28079.
    auto time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    auto date = static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    return {time, date};
}

// The modification time as Unix seconds ("UT", local and central alike).
void putTime(Bytes& out, std::int64_t seconds) {
    put16(out, 0x5455);
    // Five bytes follow: a flag byte, where 1 means that only the modification time is given, and
    // the four-byte time.
    put16(out, 5);
    out.push_back(1);
    put32(out, static_cast<std::uint32_t>(std::clamp<std::int64_t>(seconds, INT32_MIN, INT32_MAX)));
}

// The length field has 16 bits. Names are cut to the same limit where they are written, so field
// and bytes agree.
std::size_t nameLength(const Entry& entry) { return std::min<std::size_t>(entry.name.size(), max16); }

bool hasData(const Entry& entry) { return entry.kind != Entry::Kind::folder; }

void putCentralRecord(Bytes& out, const Entry& entry) {
    bool bigOffset = entry.offset >= max32;
    auto [time, date] = dosTime(entry.mtime);
    put32(out, centralSignature);
    put16(out, madeByUnix);
    put16(out, entry.zip64 || bigOffset ? 45 : entry.kind == Entry::Kind::folder ? 20 : 10);
    put16(out, static_cast<std::uint16_t>(utf8Flag | (hasData(entry) ? descriptorFlag : 0)));
    put16(out, 0);
    put16(out, time);
    put16(out, date);
    put32(out, entry.crc);
    put32(out, clamp32(entry.size));
    put32(out, clamp32(entry.size));
    put16(out, static_cast<std::uint16_t>(nameLength(entry)));
    // Only the values that overflow their 32-bit field go into the zip64 extra. With large sizes
    // and a large offset it holds 16 + 8 = 24 bytes, and the whole extra field is 9 + 4 + 24 = 37.
    std::uint16_t zip64Size = static_cast<std::uint16_t>((entry.zip64 ? 16 : 0) + (bigOffset ? 8 : 0));
    put16(out, static_cast<std::uint16_t>(9 + (zip64Size ? 4 + zip64Size : 0)));
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    // The Unix mode goes into the upper 16 bits: a regular file with mode 0644 is 0x81A4 and is
    // written as 0x81A40000.
    put32(out, static_cast<std::uint32_t>(entry.mode & 0xFFFF) << 16);
    put32(out, clamp32(entry.offset));
    append(out, std::string_view(entry.name).substr(0, max16));
    putTime(out, entry.mtime);
    if (zip64Size) {
        put16(out, 0x0001);
        put16(out, zip64Size);
        // The order is fixed by the format, sizes before the offset; a reader tells which are
        // present from the 32-bit fields that hold the marker.
        if (entry.zip64) {
            put64(out, static_cast<std::uint64_t>(entry.size));
            put64(out, static_cast<std::uint64_t>(entry.size));
        }
        if (bigOffset) put64(out, static_cast<std::uint64_t>(entry.offset));
    }
}

bool needsZip64End(std::uint64_t count, std::int64_t centralOffset, std::int64_t centralSize) {
    return count >= max16 || centralOffset >= max32 || centralSize >= max32;
}

// The zip64 end record and its locator (when needed), then the end record.
void putEnd(Bytes& out, std::uint64_t count, std::int64_t centralOffset, std::int64_t centralSize) {
    if (needsZip64End(count, centralOffset, centralSize)) {
        // The zip64 end record starts right behind the central directory, and the locator points
        // back to it.
        std::int64_t end64 = centralOffset + centralSize;
        put32(out, end64Signature);
        // The record's length without its first 12 bytes, the signature and this field: 56 - 12 =
        // 44.
        put64(out, 44);
        put16(out, madeByUnix);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, static_cast<std::uint64_t>(centralSize));
        put64(out, static_cast<std::uint64_t>(centralOffset));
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
    put32(out, clamp32(centralOffset));
    put16(out, 0);
}

// Its length does not depend on the CRCs.
std::int64_t centralSize(const std::vector<Entry>& entries, std::int64_t centralOffset) {
    // Adds up what putCentralRecord and putEnd will write: 46 fixed bytes, the name and the extra
    // field per entry, then 56 + 20 for the zip64 records if needed and 22 for the end record.
    std::int64_t records = 0;
    for (const Entry& entry : entries) {
        bool bigOffset = entry.offset >= max32;
        std::int64_t extra = 9 + ((entry.zip64 || bigOffset) ? 4 + (entry.zip64 ? 16 : 0) + (bigOffset ? 8 : 0) : 0);
        records += 46 + static_cast<std::int64_t>(nameLength(entry)) + extra;
    }
    return records + (needsZip64End(entries.size(), centralOffset, records) ? 56 + 20 : 0) + 22;
}

}  // namespace

// For a folder "a/" and a 10-byte file "a/b", the folder's header takes 30 + 2 + 9 = 41 bytes. The
// file's header starts at 41 and takes 42, its data starts at 83, its descriptor at 93, and the
// central directory at 109. That takes 57 + 58 + 22 = 137 bytes, so the archive has 246.
Layout layOut(std::vector<Entry>& entries) {
    Layout layout;
    // A header, the data and a descriptor per file: no growing on the way.
    layout.segments.reserve(entries.size() * 3 + 1);
    std::int64_t at = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        entry.offset = at;
        entry.zip64 = entry.size >= max32;
        // Headers are made again whenever they are read: thousands of them
        // would otherwise sit in memory for the whole send.
        const auto headerSize = static_cast<std::int64_t>(30 + nameLength(entry) + 9 + (entry.zip64 ? 20 : 0));
        layout.segments.push_back({Segment::Kind::header, at, headerSize, i});
        at += headerSize;
        if (!hasData(entry)) continue;
        // An empty file gets no data segment, but its descriptor is still due because its header
        // announces one.
        if (entry.size > 0) layout.segments.push_back({Segment::Kind::data, at, entry.size, i});
        at += entry.size;
        std::int64_t descriptorSize = entry.zip64 ? 24 : 16;
        layout.segments.push_back({Segment::Kind::descriptor, at, descriptorSize, i});
        at += descriptorSize;
    }
    layout.centralOffset = at;
    const std::int64_t central = centralSize(entries, at);
    layout.segments.push_back({Segment::Kind::central, at, central, 0});
    layout.size = at + central;
    return layout;
}

Bytes localHeader(const Entry& entry) {
    auto [time, date] = dosTime(entry.mtime);
    Bytes h;
    put32(h, localSignature);
    put16(h, entry.zip64 ? 45 : entry.kind == Entry::Kind::folder ? 20 : 10);
    put16(h, static_cast<std::uint16_t>(utf8Flag | (hasData(entry) ? descriptorFlag : 0)));
    put16(h, 0);  // stored
    put16(h, time);
    put16(h, date);
    put32(h, 0);  // the CRC follows the data
    // In a zip64 entry both fields hold the marker, and the extra field below carries the sizes.
    put32(h, entry.zip64 ? max32 : static_cast<std::uint32_t>(entry.size));
    put32(h, entry.zip64 ? max32 : static_cast<std::uint32_t>(entry.size));
    put16(h, static_cast<std::uint16_t>(nameLength(entry)));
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

Bytes descriptor(const Entry& entry) {
    Bytes out;
    put32(out, descriptorSignature);
    put32(out, entry.crc);
    // The width must follow the flag layOut used, which planned 24 bytes here or 16.
    if (entry.zip64) {
        put64(out, static_cast<std::uint64_t>(entry.size));
        put64(out, static_cast<std::uint64_t>(entry.size));
    } else {
        put32(out, static_cast<std::uint32_t>(entry.size));
        put32(out, static_cast<std::uint32_t>(entry.size));
    }
    return out;
}

Bytes centralDirectory(const std::vector<Entry>& entries, std::int64_t centralOffset) {
    Bytes out;
    for (const Entry& entry : entries) putCentralRecord(out, entry);
    // The size is taken before putEnd appends anything, so it covers the central records alone.
    putEnd(out, entries.size(), centralOffset, static_cast<std::int64_t>(out.size()));
    return out;
}

}  // namespace Transfer::Zip
