#pragma once
// Starting work on a thread of its own without risking the whole program.
#include <chrono>
#include <cstddef>
#include <functional>

#include "platform/Helpers.h"

namespace Threads {

// Runs `work` on a new detached thread. False when the system refuses one
// more thread (a process, user or cgroup limit): the caller then refuses or
// fails what it was about to start, and the program keeps running.
bool startDetached(std::function<void()> work);

// Waits until every thread that startDetached started has ended, or until
// `limit` has passed; true when none is left. A thread counts as ended once
// its work and everything the work held are gone and what OpenSSL kept for
// the thread is released, so a process may exit right after without a thread
// still freeing its connection's state beside it.
bool awaitDetached(std::chrono::milliseconds limit);

// For work that waits on the kernel item by item (a stat per file): from
// `sharedFrom` items on, a few threads share it.
inline constexpr std::size_t stretches = Helpers::most;
inline constexpr std::size_t sharedFrom = 256;

// Runs `work(stretch, begin, end)` over `count` items: from `sharedFrom`
// items on cut into at most `stretches` contiguous stretches, numbered from 0
// in order, each on a thread of its own (the caller's thread takes the last,
// and any that a refused thread would have taken); fewer items as one
// stretch on the caller's thread. Returns when all are done.
void inStretches(std::size_t count,
                 const std::function<void(std::size_t stretch, std::size_t begin, std::size_t end)>& work);

}  // namespace Threads
