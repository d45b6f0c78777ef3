#pragma once
// The transfer protocol: a batch of files or one text crosses a secure
// channel; a batch broken off by a lost link resumes on a new connection
// from the bytes the receiver already holds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/CancelFlag.h"
#include "transfer/Model.h"
#include "transfer/Receiver.h"
#include "wire/ByteStream.h"
#include "wire/Identity.h"

namespace Transfer {

// The most files one offer may carry, and the largest text.
constexpr std::size_t maxFiles = 5000;
constexpr std::int64_t maxTextSize = 1048576;
// Offered sizes are taken as 0 ... 2^50.
constexpr std::int64_t maxFileSize = std::int64_t{1} << 50;
// Batch ids are UUIDs; anything much longer is not an offer.
constexpr std::size_t maxBatchLength = 128;

// `waiting` until the receiver accepted; `code` once the channel stands
// (empty while connecting); `from` the bytes the receiver already held when
// it accepted, non-zero when the batch resumes.
using Status = std::function<void(bool waiting, const std::string& code, std::int64_t from)>;
using Progress = std::function<void(std::int64_t done, std::int64_t total, const std::string& name)>;

// The tenth of a second between attempts; tests shorten it.
constexpr std::chrono::milliseconds retryPauseStep{100};

// One send: what goes, where, and whom the caller tells on the way.
struct SendRequest {
    std::span<const OutFile> files{};  // the caller keeps them until the send returns
    bool text = false;
    Identity me;
    // The device that must take the batch; a different identity in the
    // accept fails the send. None: whoever answers at that address.
    std::optional<std::string> expect{};
    // A new stream to the receiver, once per attempt.
    std::function<StreamPtr()> connect{};
    std::shared_ptr<CancelFlag> flag = std::make_shared<CancelFlag>();
    Status status{};
    Progress progress{};
    // Who accepted, as the accept's signed identity proved it; told on every
    // attempt that was accepted, before any data moves.
    std::function<void(const Peer& peer)> accepted{};
    // The id the receiver knows the batch by; empty: a new one. Offering a
    // batch again under its id lets the receiver continue where it stands.
    std::string batch{};
    int retries = 6;
    std::chrono::milliseconds pauseStep = retryPauseStep;
};

// Offers the files to one peer and streams them, reconnecting through
// `connect` after a lost link and resuming where the receiver stands.
// Returns once the receiver acknowledged the batch. Throws Rejected when
// declined (never retried; CancelledByReceiver when the batch had been
// accepted before), "Отменено" when `flag` is set (a flag stopped between
// frames first tells the receiver with a frame that ends its batch),
// otherwise the last attempt's error once `retries` failures in a row made
// no real progress.
void send(const SendRequest& request);

// The offer's payload a receiver takes: its JSON fits one frame.
constexpr std::size_t maxOfferBytes = 1 << 20;
// What an offer's file list may take (entries and the commas between them):
// the rest leaves room for the identity block, the batch id and the JSON around.
constexpr std::size_t maxOfferListBytes = maxOfferBytes - (16 << 10);
// `files` in order, cut into batches that each fit every limit a receiver
// applies to one offer: at most maxFiles files, and a file list within
// maxOfferListBytes.
std::vector<std::span<const OutFile>> batches(const std::vector<OutFile>& files);

// Asks who is listening on a freshly connected stream; always closes it.
Peer identify(const StreamPtr& stream, const Identity& me);

struct Received {
    Offer offer;
    std::vector<Saved> saved;  // in the order the files were finished
};

// Serves one incoming connection: answers an identity query, or takes one
// offer into part files and commits each finished file through `with`.
// nullopt for a query or a declined offer. Always closes the stream.
std::optional<Received> receive(const StreamPtr& stream, Receiver& with, const std::shared_ptr<CancelFlag>& flag,
                                const Progress& progress);

// ".zint-" + 24 hex digits + ".part": stable for one sender's file, so a
// later connection finds what an earlier one stored.
std::string partName(std::string_view sender, std::string_view name, std::int64_t size, std::int64_t mtime);

// The part file names of an offer's files, in offer order; files that would
// share a part name get ".1", ".2", ... so they never overwrite each other.
std::vector<std::string> partNames(const Offer& offer);

// 64 hex digits naming one offer: its sender, batch, text flag and files
// (names, sizes, times). The same offer on a later connection gives the same key.
std::string offerKey(const Offer& offer);

// A name from the network made safe as the last component of a path.
std::string safeName(std::string_view name);

}  // namespace Transfer
