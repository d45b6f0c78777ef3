#pragma once
// What the receiving side remembers of the batches it accepted in this run:
// that a batch was accepted (so a resumed connection is not asked again),
// which of its files were placed (so none is received or stored twice, even
// when the sender, which never saw the acknowledgement, offers the finished
// batch again), whether it arrived whole, and whether the user cancelled it
// (so the sender's next attempt is refused rather than let in again).
// Records last for the run; a bound on their number and on the bytes of
// names and paths they hold lets the oldest go first, so no sender can make
// them grow without end. They hold no descriptors.
// Not thread-safe: the Engine's lock guards it.
#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <string>

#include "transfer/Model.h"
#include "wire/Json.h"

class BatchRecords {
public:
    // Batches remembered at once: a user's whole day of batches.
    static constexpr std::size_t maxBatches = 4096;
    // Bytes of keys, names and paths kept for them (a batch of 5000 files
    // with long paths takes about 2 MiB).
    static constexpr std::size_t maxBytes = 16 << 20;

    enum class State { accepted, complete, cancelled };

    // `key` is an Offer::key. Whether the batch was accepted and not cancelled.
    bool accepted(const std::string& key) const;
    bool cancelled(const std::string& key) const;
    bool complete(const std::string& key) const;
    // Marks the batch; an unknown batch is remembered from now on.
    void mark(const std::string& key, State state);
    std::optional<Saved> saved(const std::string& key, std::size_t index) const;
    void remember(const std::string& key, std::size_t index, Saved saved);

    std::size_t size() const { return batches_.size(); }
    std::size_t bytes() const { return bytes_; }

    // Everything kept, oldest batch first, as a JSON array; `load` takes it
    // back (what does not read as a record is skipped), within the bounds.
    Json save() const;
    void load(const Json& saved);

private:
    struct Batch {
        State state = State::accepted;
        std::map<std::size_t, Saved> files;
        std::list<std::string>::iterator place;  // in order_
    };
    static std::size_t cost(const std::string& key);
    static std::size_t cost(const Saved& saved);
    const Batch* find(const std::string& key) const;
    Batch& make(const std::string& key);
    // Lets the oldest batches go, never `keep`, until the bounds hold with
    // `room` bytes to spare.
    void shrink(const std::string& keep, std::size_t room = 0);

    std::map<std::string, Batch> batches_;
    std::list<std::string> order_;  // oldest first
    std::size_t bytes_ = 0;
};
