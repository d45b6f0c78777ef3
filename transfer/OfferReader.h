#pragma once
// An offer's payload read in one pass: its file list straight into entries,
// every other member as JSON. Building thousands of file entries as a tree of
// JSON objects first cost more than all else in taking an offer, and the
// connection's thread waits for it before it can answer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/Bytes.h"
#include "wire/Json.h"

namespace Transfer {

struct OfferPayload {
    // One entry of "files", each member read as stringAt and integerAt would
    // read it from the entry's JSON object (the last of a repeated key).
    struct File {
        std::optional<std::string> name;
        std::optional<std::int64_t> size;
        std::optional<std::int64_t> mtime;
    };
    bool object = false;         // the payload is a JSON object within JsonDepth's bounds
    Json rest = Json::object();  // its members but "files"
    // Present when the last "files" member is an array of objects.
    std::optional<std::vector<File>> files;
};

// With more than `most` entries in "files" the payload counts as no object.
OfferPayload readOfferPayload(ByteView bytes, std::size_t most);

}  // namespace Transfer
