#pragma once
// The records that the transfer protocol shares with the Engine.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "wire/Identity.h"
#include "wire/ZintError.h"

// Bytes offered as one file that are not a file on disk as they stand, such
// as a folder packed on the fly. Safe to read from several threads.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills `out` from `offset` as far as the bytes go (0 past the end);
    // throws ZintError when they can no longer be made as they were offered.
    virtual std::size_t readAt(std::int64_t offset, std::span<std::uint8_t> out) = 0;
    // The sender stopped reading for now (the send ended or broke off): what
    // is held for the next reads (helper threads, open files) may go.
    virtual void pause() {}
};

// One file the sender offers. A text travels as one such file whose offer
// carries the text flag.
// The path is plain text: thousands of files are held at once, and a
// filesystem::path keeps a list of its parts beside its text.
struct OutFile {
    std::string path;                              // where the bytes are read from (a folder, for a source)
    std::string name;                              // the name offered to the receiver
    std::int64_t size = 0;                         // bytes to send, fixed when the job was made
    std::int64_t mtime = 0;                        // whole seconds since 1970, 0 when unknown
    std::shared_ptr<ByteSource> source = nullptr;  // when set, the bytes come from here instead of `path`
};

// An incoming offer as the receiver understood it: names already cleaned,
// sizes already clamped.
struct Offer {
    struct File {
        std::string name;
        std::int64_t size = 0;
        std::int64_t mtime = 0;
    };
    Peer from;
    std::string batch;
    bool text = false;
    std::vector<File> files;
    std::string code;  // the channel's four-digit verification code
    // This very offer: the sender, the batch and what it carries (Transfer::offerKey).
    // Acceptance and saved files count only for the same key, so a batch id
    // reused for other files or a text is a new offer.
    std::string key;
};

// How a placed file stood on disk once written: read from the descriptor it
// was written through, so that recording it looks nothing up by path.
struct Stamp {
    std::int64_t size = -1;  // -1: not known; look at the disk
    std::int64_t mtime = 0;  // nanoseconds since 1970
};

// Where a file went, and its stamp there.
struct Landed {
    std::string location;
    Stamp stamp;
};

// A received file after the Engine committed it.
struct Saved {
    std::string name;      // the offered name, cleaned
    std::string location;  // where the commit put it
    bool operator==(const Saved&) const = default;
};

// Thrown by the sender when the receiver declines; never retried.
class Rejected : public ZintError {
public:
    Rejected() : ZintError("Получатель отклонил") {}

protected:
    explicit Rejected(const std::string& message) : ZintError(message) {}
};

// Thrown by the sender when the receiver refuses a batch it had accepted
// before: the user there cancelled it, which is not the same as declining.
class CancelledByReceiver : public Rejected {
public:
    CancelledByReceiver() : Rejected("Получатель отменил приём") {}
};

// Thrown by the receiver when the sender broke off the batch on purpose: a
// frame that has no place in a running batch is how a sender says so.
class SenderCancelled : public ZintError {
public:
    SenderCancelled() : ZintError("Отменено отправителем") {}
};
