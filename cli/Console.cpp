#include "cli/Console.h"

#include <glib.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "platform/MainQueue.h"

namespace Commands {
namespace {

std::atomic<int> interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "counted from a signal handler");
GMainContext* woken = nullptr;

// Counts, and wakes the main loop to look: the wake-up is one write to the
// loop's eventfd, as GLib's own signal handler does. (GLib's signal sources
// would start a thread of their own at every start to dispatch them.)
void interrupted(int) {
    int saved = errno;  // of whatever call the signal landed in
    interrupts.fetch_add(1, std::memory_order_relaxed);
    g_main_context_wakeup(woken);
    errno = saved;
}

}  // namespace

void watchInterrupts() {
    woken = g_main_context_default();
    struct sigaction action {};
    action.sa_handler = interrupted;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
}

bool stopRequested() { return interrupts.load(std::memory_order_relaxed) > 0; }

bool interruptedAgain() { return interrupts.load(std::memory_order_relaxed) > 1; }

std::string textAt(const Json& object, std::string_view key) { return stringAt(object, key).value_or(""); }

void writeLine(const Json& line) {
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return MainQueue::runUntil(done, limit);
}

void printNotice(const std::string& notice) {
    if (!notice.empty()) std::cerr << notice << "\n";
}

void printNotice(const Json& state) { printNotice(state.value("notice", "")); }

}  // namespace Commands
