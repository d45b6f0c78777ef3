#pragma once
// The bytes of the ZIP archive a folder is sent as: its entries as planned,
// where each part of the archive lies, and the records around the data.
// Private to FolderArchive; nothing here reads a file.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire/Bytes.h"

namespace Transfer::Zip {

struct Entry {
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

// A stretch of the archive made from one source: an entry's local header,
// its data or its descriptor, or the central directory.
struct Segment {
    enum class Kind { header, data, descriptor, central } kind;
    std::int64_t offset;
    std::int64_t length;
    std::size_t entry;
};

struct Layout {
    std::vector<Segment> segments;  // in order, the central directory last
    std::int64_t centralOffset = 0;
    std::int64_t size = 0;
};

// Places every entry (its offset and whether it needs zip64) and every
// segment; the whole size is known before any CRC is.
Layout layOut(std::vector<Entry>& entries);

Bytes localHeader(const Entry& entry);
// These two need the CRCs whole.
Bytes descriptor(const Entry& entry);
Bytes centralDirectory(const std::vector<Entry>& entries, std::int64_t centralOffset);

}  // namespace Transfer::Zip
