#pragma once
// What the receiving side remembers of the batches it accepted in this run:
// that a batch was accepted (so a resumed connection is not asked again),
// which of its files were placed (so none is received or stored twice, even
// when the sender, which never saw the acknowledgement, offers the finished
// batch again), whether it arrived whole, and whether the user cancelled it
// (so the sender's next attempt is refused rather than let in again).
// Records last for the run; a bound on their number and on the bytes of
// names and paths they hold lets the oldest go first, so no sender can make
// them grow without end. They hold no descriptors. A `Keeper` (the copy in
// the support folder) is told of every change, the oldest going included.
// Not thread-safe: the Engine's lock guards it.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "transfer/Model.h"
#include "wire/Json.h"

// A placed file and how it stood on disk when placed: a record whose file no
// longer stands so (moved, deleted, its size or time changed) holds nothing.
struct Placed {
    Saved saved;
    std::int64_t size = -1;  // -1: nothing stood there
    std::int64_t mtime = 0;  // nanoseconds since 1970

    // `saved` with its file as it stands now.
    static Placed of(Saved saved);
    // Whether the file still stands as it was placed. Looks at the disk.
    bool stillThere() const;
    bool operator==(const Placed&) const = default;
};

class BatchRecords {
public:
    // Batches remembered at once: a user's whole day of batches.
    static constexpr std::size_t maxBatches = 4096;
    // Bytes of keys, names and paths kept for them (a batch of 5000 files
    // with long paths takes about 2 MiB).
    static constexpr std::size_t maxBytes = 16 << 20;

    enum class State { accepted, complete, cancelled };
    // How `save` writes a state.
    static const char* word(State state);

    class Keeper {
    public:
        virtual ~Keeper() = default;
        virtual void marked(const std::string& key, State state) = 0;
        virtual void remembered(const std::string& key, std::size_t index, const Placed& placed) = 0;
        virtual void dropped(const std::string& key) = 0;
    };
    Keeper* keeper = nullptr;

    // `key` is an Offer::key. Whether the batch was accepted and not cancelled.
    bool accepted(const std::string& key) const;
    bool cancelled(const std::string& key) const;
    bool complete(const std::string& key) const;
    // Marks the batch; an unknown batch is remembered from now on.
    void mark(const std::string& key, State state);
    std::optional<Placed> saved(const std::string& key, std::size_t index) const;
    void remember(const std::string& key, std::size_t index, Placed placed);
    void forget(const std::string& key);

    std::size_t size() const { return batches_.size(); }
    // Placed files kept, over every batch.
    std::size_t files() const { return files_; }
    // Every batch kept, oldest first: what `save` holds, without building it.
    template <typename See>
    void each(See see) const {
        for (const std::string& key : order_) {
            const Batch& batch = batches_.at(key);
            see(key, batch.state, batch.files);
        }
    }
    std::size_t bytes() const { return bytes_; }

    // Everything kept, oldest batch first, as a JSON array; `load` takes it
    // back (what does not read as a record is skipped), within the bounds.
    Json save() const;
    void load(const Json& saved);
    // One placed file as `save` writes it, and back.
    static Json fileJson(std::size_t index, const Placed& placed);
    static std::optional<std::pair<std::size_t, Placed>> fileOf(const Json& file);

private:
    struct Batch {
        State state = State::accepted;
        std::map<std::size_t, Placed> files;
        std::list<std::string>::iterator place;  // in order_
    };
    static std::size_t cost(const std::string& key);
    static std::size_t cost(const Placed& placed);
    const Batch* find(const std::string& key) const;
    Batch& make(const std::string& key);
    // Lets the oldest batches go, never `keep`, until the bounds hold with
    // `room` bytes to spare.
    void shrink(const std::string& keep, std::size_t room = 0);
    void drop(std::map<std::string, Batch>::iterator batch);

    std::map<std::string, Batch> batches_;
    std::list<std::string> order_;  // oldest first
    std::size_t bytes_ = 0;
    std::size_t files_ = 0;
};
