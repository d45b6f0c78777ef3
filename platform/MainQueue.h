#pragma once
// The main queue: GLib's default main context, which the programs iterate on
// their main thread. Anything may post to it from any thread.
#include <chrono>
#include <functional>
#include <future>
#include <type_traits>

namespace MainQueue {

using Task = std::function<void()>;
using TimerId = unsigned int;

// Runs `task` on the main thread soon, after what is already queued.
void post(Task task);
// Runs `task` once after `delay`.
TimerId after(std::chrono::milliseconds delay, Task task);
// Runs `task` every `interval` until cancelled.
TimerId every(std::chrono::milliseconds interval, Task task);
// Stops a timer; unknown or finished ids are ignored. Main thread only.
void cancel(TimerId id);

// The thread that owns the main queue: by default the process's first thread.
bool isMainThread();
// Makes the calling thread the main thread (tests running their own loop).
void adoptCurrentThread();
// Stops the program, naming the caller, when called off the main thread: at
// the top of methods whose state only the main thread may touch, where a
// stray call from a worker would otherwise be a silent data race. One atomic
// load, so it stays on in every build.
// (The caller comes from the compilers' builtins: clang 14, which builds the
// fuzz targets, has no std::source_location with this standard library.)
void assertMainThread(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                      const char* function = __builtin_FUNCTION());

// Iterates the main context on the calling thread until `done` holds or the
// time runs out; returns whether `done` held. For programs and tests that
// drive the loop themselves.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// The same for a `done` that only the main thread's own work can make hold (a
// posted task, a timer, a signal it watches): asked after each piece of that
// work, with the thread asleep in between rather than waking to look. What
// changes `done` from another thread must post to wake it.
bool runUntilWoken(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Runs `task` on the main thread and returns its result, inline when already
// there. Never call it while holding a lock the main thread may want.
template <typename F>
auto sync(F&& task) -> std::invoke_result_t<F> {
    if (isMainThread()) return task();
    std::packaged_task<std::invoke_result_t<F>()> packaged(std::forward<F>(task));
    auto result = packaged.get_future();
    post([&packaged] { packaged(); });
    return result.get();
}

}  // namespace MainQueue
