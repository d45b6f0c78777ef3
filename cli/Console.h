#pragma once
// What the commands share: Ctrl+C, JSON lines on standard output, the
// Engine's notices on standard error and waiting on the main loop.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "wire/Json.h"

namespace Commands {

// Ctrl+C (or a polite kill) is counted from the main loop instead of ending
// the process: the command then stops what it does and tidies the terminal;
// a second one leaves at once.
void watchInterrupts();
bool stopRequested();
bool interruptedAgain();

// What the commands say when the system refuses them a thread.
inline constexpr const char* noThread =
    "quorvel-cli: системе не хватает ресурсов, чтобы читать ответы. Попробуйте позже";

// A string member of a dictionary, or "". Stored history entries come from a
// file the user may have edited, so any member may have any type.
std::string textAt(const Json& object, std::string_view key);
// One JSON line on standard output, flushed.
void writeLine(const Json& line);
// Iterates the main loop until `done` holds; false when the time ran out.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);
// The one-shot notice on standard error, if there is one.
void printNotice(const std::string& notice);
void printNotice(const Json& state);

}  // namespace Commands
