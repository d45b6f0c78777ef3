#pragma once
// Small files read ahead on a few helper threads, in the order they are sent.
// With thousands of them, opening and reading one after the other leaves the
// link idle while each file waits for the system calls of the one before; a
// few at a time keep it busy. Items go in batches of consecutive ones, so
// that threads meet once per batch rather than once per file, and at most
// `window` batches past the one last taken are read ahead: memory stays at a
// few dozen small files whatever the count.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Helpers.h"
#include "wire/Bytes.h"

namespace Transfer {

class ReadAhead {
public:
    static constexpr std::size_t batch = 16;
    static constexpr std::size_t window = 4;
    // A file up to this size is read ahead whole; larger ones are read by
    // the sender chunk by chunk, where the system calls count for little.
    static constexpr std::int64_t smallFile = 64 << 10;
    // Fewer small files than this are not worth the threads.
    static constexpr std::size_t worthFrom = 2 * batch;

    // Items `first` … `count - 1`; `wanted(i)` says whether item i is read
    // ahead, `read(i)` reads it whole (on a helper thread; what it throws
    // is thrown again by take). Both must be safe to call from any thread.
    ReadAhead(std::size_t first, std::size_t count, std::function<bool(std::size_t)> wanted,
              std::function<Bytes(std::size_t)> read);
    // Stops reading ahead and waits for the reads under way.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Item `index`'s bytes, waiting for them if they are being read; nothing
    // when the item is not read ahead (the caller reads it itself). Items are
    // taken in increasing order: taking one lets go of those before it.
    std::optional<Bytes> take(std::size_t index);

private:
    struct Result {
        Bytes bytes;
        std::exception_ptr failure;
    };
    using Results = std::vector<std::optional<Result>>;  // a batch's, nothing for items not wanted
    void work();
    Results readBatch(std::size_t number) const;

    std::size_t first_;
    std::size_t count_;
    std::function<bool(std::size_t)> wanted_;
    std::function<Bytes(std::size_t)> read_;

    std::mutex mutex_;
    // Separate waits, each woken only when it can go on.
    std::condition_variable room_;   // helpers: a batch may be claimed
    std::condition_variable ready_;  // the caller: the batch it waits for is read
    std::size_t next_ = 0;           // the next batch a helper claims
    std::size_t taken_ = 0;          // batches before this one are no longer needed
    std::optional<std::size_t> awaited_;
    std::map<std::size_t, std::optional<Results>> claimed_;  // empty while being read
    bool stopping_ = false;

    // The caller's batch, taken out whole: its items need no lock.
    std::optional<std::size_t> current_;
    Results held_;

    Helpers helpers_;
};

}  // namespace Transfer
