#pragma once
// Small files that arrived whole are written to their places on a few helper
// threads while the receiver decrypts the next ones: creating, writing and
// closing a file costs system calls that wait on the kernel alone, and a batch
// of thousands would otherwise wait for them one file at a time. Results come
// back in the order the files were handed over; at most `pending` files, and
// `pendingBytes` of their bytes, are held at once.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Helpers.h"
#include "transfer/Model.h"
#include "wire/Channel.h"

namespace Transfer {

class StoreBehind {
public:
    static constexpr std::size_t pending = 64;
    static constexpr std::size_t pendingBytes = 4 << 20;
    // Fewer files than this in a batch are not worth the threads.
    static constexpr std::size_t worthFrom = 32;
    // Files handed to a sleeping helper at a time: waking one for every
    // file cost the receiving thread a system call per file, and the helper
    // one more to sleep again.
    static constexpr std::size_t handOverAt = 8;

    // `store(index, bytes)` writes one file (on a helper thread; several run
    // at once) and returns where it went, or nothing where the file must go
    // through a part file instead.
    using Store = std::function<std::optional<Landed>(std::size_t index, ByteView bytes)>;
    explicit StoreBehind(Store store);
    // Waits for the stores under way; what they did is not collected.
    ~StoreBehind();
    StoreBehind(const StoreBehind&) = delete;
    StoreBehind& operator=(const StoreBehind&) = delete;

    // False when no helper thread could be started: the caller stores itself.
    bool running() const { return helpers_.count() > 0; }

    struct Stored {
        std::size_t index;
        std::shared_ptr<Message> message;  // the file's frame, its bytes after the index
        std::optional<Landed> where;
        std::exception_ptr failure;
    };
    // Hands a file over (its data frame); waits while as many files or bytes
    // as allowed are held (one file is always taken).
    void put(std::size_t index, Message message);
    // Files are handed to sleeping helpers `handOverAt` at a time; this
    // hands over the rest at once, for a caller whose next frames may be a
    // long while coming or go elsewhere (a large file's).
    void handOver();
    // The stores finished at the front, in the order handed over: those
    // already done, or (`Wait::forAll`) every one handed over, waiting for
    // the rest.
    enum class Wait { no, forAll };
    std::vector<Stored> collect(Wait wait);

private:
    struct Job {
        Stored stored;
        std::size_t bytes = 0;
        bool done = false;
    };
    void work();
    // Wakes the helpers for what they have not taken yet (mutex_ held).
    void wakeForQueued();

    Store store_;
    std::mutex mutex_;
    std::condition_variable work_;            // helpers: a job was handed over, or the end
    std::condition_variable finished_;        // the caller: a job is done
    std::deque<std::shared_ptr<Job>> jobs_;   // in order, until collected
    std::deque<std::shared_ptr<Job>> queue_;  // not yet taken by a helper
    std::size_t heldBytes_ = 0;               // of the jobs not yet collected
    bool stopping_ = false;
    Helpers helpers_;
};

}  // namespace Transfer
