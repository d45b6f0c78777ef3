#pragma once
// Starting work on a thread of its own without risking the whole program.
#include <functional>

namespace Threads {

// Runs `work` on a new detached thread. False when the system refuses one
// more thread (a process, user or cgroup limit): the caller then refuses or
// fails what it was about to start, and the program keeps running.
bool startDetached(std::function<void()> work);

}  // namespace Threads
