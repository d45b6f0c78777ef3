/*
 * Runs work on extra threads in two ways: detached ones are tallied in one shared count that
 * awaitDetached waits on, while inStretches shares out a range and joins its helpers before it
 * returns. A refused thread is a normal result in both: startDetached reports false, and
 * inStretches does the stretch itself.
 */
#include "platform/Threads.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace Threads {

namespace {

struct Detached {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
};

// Never destroyed: a detached thread may still count itself out while the
// process exits and its static objects are torn down.
Detached& detached() {
    static Detached* const state = new Detached;
    return *state;
}

}  // namespace

bool startDetached(std::function<void()> work) {
    Detached& state = detached();
    {
        // Counted before the thread exists, so a wait that begins right after this call cannot
        // miss it.
        std::lock_guard lock(state.mutex);
        ++state.running;
    }
    try {
        std::thread([&state, work = std::move(work)]() mutable {
            work();
            work = nullptr;  // what it captured (a client, a connection) goes first
            OPENSSL_thread_stop();
            std::lock_guard lock(state.mutex);
            if (--state.running == 0) state.ended.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        std::lock_guard lock(state.mutex);
        --state.running;
        return false;
    }
}

bool awaitDetached(std::chrono::milliseconds limit) {
    Detached& state = detached();
    std::unique_lock lock(state.mutex);
    return state.ended.wait_for(lock, limit, [&state] { return state.running == 0; });
}

void inStretches(std::size_t count,
                 const std::function<void(std::size_t stretch, std::size_t begin, std::size_t end)>& work) {
    const std::size_t cut = count >= sharedFrom ? stretches : 1;
    // Rounded up so that no item is left over: 257 items cut in 4 give 65, 65, 65 and 62.
    const std::size_t length = (count + cut - 1) / cut;
    Helpers helpers;
    for (std::size_t stretch = 0, begin = 0; begin < count; ++stretch, begin += length) {
        const std::size_t end = std::min(count, begin + length);
        // The helper holds `work` by reference, which lasts because the join below comes before
        // the return.
        if (end < count && helpers.start([&work, stretch, begin, end] { work(stretch, begin, end); })) continue;
        work(stretch, begin, end);
    }
    helpers.join();
}

}  // namespace Threads
