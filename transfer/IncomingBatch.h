#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "transfer/Helper.h"
#include "transfer/PartHold.h"
#include "transfer/PartsFolder.h"
#include "transfer/PosixFile.h"
#include "transfer/StoreBehind.h"
#include "transfer/Transfer.h"
#include "wire/Channel.h"

namespace Transfer {

// One accepted offer being received: each file through a part file (one open
// at a time, a chunk on its way to disk while the next frame is decrypted),
// or, when it arrives whole in one frame, straight to its place, by helpers
// when the batch has many such files.
class IncomingBatch {
public:
    // A file that arrives whole in one frame up to this size is kept in memory
    // until its end frame and then written straight to its place: no part file,
    // half the system calls for a batch of small files.
    static constexpr std::int64_t wholeUpTo = 256 << 10;

    IncomingBatch(Channel& channel, Receiver& with, Offer offer, const CancelFlag& flag, const Progress& progress);

    // Files the helpers wrote before the batch broke off are remembered, so
    // that a resumed batch does not write them again.
    ~IncomingBatch();
    IncomingBatch(const IncomingBatch&) = delete;
    IncomingBatch& operator=(const IncomingBatch&) = delete;

    // Answers the offer (refused when the disk has too little room left),
    // then takes the files until the sender is done.
    Received run();

private:
    // The part file being written.
    struct OpenPart {
        std::size_t index;
        PosixFile file;
        PartsFolder::FileId id;
        std::int64_t written;  // its length once the write in flight is done
    };
    struct Whole {
        std::size_t index;
        Message message;
    };

    Received receiveFiles();
    // The user here stopped the batch: the sender hears it on the link it
    // still holds, with the frame that refuses the batch (as its next attempt
    // would be refused), instead of taking the closed link for a lost one.
    // A link already closed (a newer connection took the batch over, or the
    // program ends) is past telling.
    void tellCancelled() noexcept;
    // A receiver killed between committing a file and recording it left the
    // file's part behind as a second name of the placed file: the file is
    // recorded now, as that run would have, and not taken again.
    void recordCommitted();
    std::int64_t heldBytes(size_t index) const;
    void fileFrame(Message message);
    bool arrivesWhole(std::size_t index, std::size_t count) const;

    // The file held whole ends: straight to its place, where the receiver can.
    void storeWhole();

    // Files stored by the helpers, in the order they arrived. A failure
    // ends the batch, after what was stored beside it is recorded.
    void settle(std::vector<StoreBehind::Stored> stored);

    void placed(StoreBehind::Stored& one);
    void recordStored(std::size_t index, const Landed& where);
    // Records a placed file, then removes its part, which until then tells a
    // later run where it went.
    void recorded(std::size_t index, const std::string& location, const Stamp& stamp);

    // The file held whole goes through a part, as any other.
    void spillWhole();

    void openPart(std::size_t index);
    void closePart();

    // While one chunk is written on the helper thread the caller already
    // receives and decrypts the next frame.
    void write(Message message);

    // Waits for the chunk on its way to disk and reports it as held.
    void awaitWrite();
    void reportWritten();

    // Frames read ahead may still be queued when the connection is cancelled
    // (a newer one took the batch over): none of them may reach the disk.
    void stopIfCancelled() const;

    void finish(std::size_t index);

    Channel& channel_;
    Receiver& with_;
    Offer offer_;
    const CancelFlag& flag_;
    const Progress& progress_;
    PartsFolder folder_;
    std::vector<std::string> parts_;
    PartHold hold_;                             // before the writer: released only after the last write ended
    std::unordered_set<std::string> existing_;  // names in the parts folder when the offer came
    std::vector<std::int64_t> offsets_;
    std::int64_t total_ = 0;
    std::int64_t received_ = 0;
    std::vector<bool> completed_;
    std::vector<Saved> saved_;
    std::optional<OpenPart> open_;      // at most one part file is open at a time
    std::optional<Whole> whole_;        // a small file that arrived in one frame, until its end
    std::optional<Message> inFlight_;   // the data frame being written
    std::optional<StoreBehind> store_;  // small files written by helpers, in larger batches
    bool spillAll_ = false;             // the receiver stores no file whole
    Helper writer_;                     // last: a running write ends before the file and its bytes go
};

}  // namespace Transfer
