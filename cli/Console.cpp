#include "cli/Console.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "platform/MainQueue.h"

namespace Commands {
namespace {

int interrupts = 0;

}  // namespace

void watchInterrupts() {
    for (int signal : {SIGINT, SIGTERM}) {
        g_unix_signal_add(
            signal,
            [](gpointer) -> gboolean {
                ++interrupts;
                return G_SOURCE_CONTINUE;
            },
            nullptr);
    }
}

bool stopRequested() { return interrupts > 0; }

bool interruptedAgain() { return interrupts > 1; }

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
