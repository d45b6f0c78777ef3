#pragma once
// The subcommands of quorvel-cli. Each runs the Engine on the calling (main)
// thread until it is done and returns the process's exit status.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/Engine.h"

namespace Commands {

// Exit statuses: done, the transfer failed, wrong usage, and interrupted
// by Ctrl+C (128 + SIGINT, as shells report it).
constexpr int succeeded = 0;
constexpr int failed = 1;
constexpr int misused = 2;
constexpr int interrupted = 130;

// JSON lines on standard input and output until the input ends.
int bridge(Engine& engine);
// Sends files to a device id or an IPv4 address (host or host:port).
int send(Engine& engine, const std::string& target, std::span<const std::string> files, double waitSeconds);
// Receives until interrupted; `yes` accepts every offer without asking.
int receive(Engine& engine, bool yes);
// Lists the devices found within `seconds`.
int peers(Engine& engine, double seconds);

}  // namespace Commands
