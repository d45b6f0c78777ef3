/*
 * Runs tasks on GLib's default main context, from where they reach the main thread. Tasks posted,
 * delayed or repeated all go through attach(), which wraps each in a heap-allocated Callback owned
 * by its GLib source; dispatch() runs it and destroy() frees it. The thread recorded in
 * mainThread() is what the thread checks compare against. The two runUntil functions turn the same
 * context themselves while they wait, so other pending tasks run inside them.
 */
#include "platform/MainQueue.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace MainQueue {
namespace {

// A static inside a function, so it is ready even when another file's static initialiser asks
// first.
std::atomic<std::thread::id>& mainThread() {
    static std::atomic<std::thread::id> id{std::this_thread::get_id()};
    return id;
}
// Pin the main thread at load time, before any other thread can exist.
[[maybe_unused]] const bool pinned = (mainThread(), true);

// GLib's own lock orders the hand-over from the posting thread to the main
// thread; the atomic says the same in terms C++ tools (ThreadSanitizer) see.
struct Callback {
    Task task;
    bool repeat;
    std::atomic<bool> posted{false};

    Callback(Task task, bool repeat) : task(std::move(task)), repeat(repeat) {
        posted.store(true, std::memory_order_release);
    }
    void taken() const { (void)posted.load(std::memory_order_acquire); }
};

gboolean dispatch(gpointer data) {
    auto* callback = static_cast<Callback*>(data);
    callback->taken();
    callback->task();
    return callback->repeat ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// GLib calls this when the source goes, whether it ran, was cancelled or never fired, so the task
// is freed once in each case.
void destroy(gpointer data) {
    auto* callback = static_cast<Callback*>(data);
    callback->taken();
    delete callback;
}

TimerId attach(GSource* source, Task task, bool repeat) {
    g_source_set_callback(source, dispatch, new Callback(std::move(task), repeat), destroy);
    TimerId id = g_source_attach(source, g_main_context_default());
    // The context holds its own reference from here on.
    g_source_unref(source);
    return id;
}

// A negative duration becomes 0; cast as it is, -1 would turn into a wait of weeks.
guint milliseconds(std::chrono::milliseconds duration) {
    return static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, duration.count()));
}

}  // namespace

void post(Task task) {
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority; this puts posted tasks level with timers.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    attach(source, std::move(task), false);
}

TimerId after(std::chrono::milliseconds delay, Task task) {
    return attach(g_timeout_source_new(milliseconds(delay)), std::move(task), false);
}

TimerId every(std::chrono::milliseconds interval, Task task) {
    return attach(g_timeout_source_new(milliseconds(interval)), std::move(task), true);
}

void cancel(TimerId id) {
    if (id == 0) return;
    assertMainThread();
    // A one-shot timer that has already run is no longer found, and nothing happens.
    if (GSource* source = g_main_context_find_source_by_id(g_main_context_default(), id)) g_source_destroy(source);
}

bool isMainThread() { return mainThread().load() == std::this_thread::get_id(); }

void adoptCurrentThread() { mainThread().store(std::this_thread::get_id()); }

void assertMainThread(const char* file, int line, const char* function) {
    if (isMainThread()) return;
    std::fprintf(stderr, "%s:%d: %s called off the main thread\n", file, line, function);
    std::abort();
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A wake-up timer keeps the loop from sleeping past the deadline.
    TimerId tick = every(std::chrono::milliseconds(10), [] {});
    // Checked before the first wait, so a condition already met returns true even with a zero
    // timeout.
    bool result = done();
    while (!result && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(g_main_context_default(), TRUE);
        result = done();
    }
    cancel(tick);
    return result;
}

// Unlike runUntil(), this does not wake every 10 ms: `done` is looked at again only after the loop
// has handled something, so a change made on another thread needs a post() to be noticed early.
bool runUntilWoken(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool due = false;
    TimerId end = after(timeout, [&due] { due = true; });
    bool result = done();
    while (!result && !due && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(g_main_context_default(), TRUE);
        result = done();
    }
    // The timer's task refers to the local `due`, so a timer still pending must go before this
    // returns; one that fired has removed itself.
    if (!due) cancel(end);
    return result;
}

}  // namespace MainQueue
