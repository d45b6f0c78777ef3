/*
 * Runs adb on a watcher thread to keep tunnels open to attached devices, and passes the forwarded
 * local ports to found. setEnabled and the destructor change shared state under mutex_ and wake
 * run, which calls poll with that lock released. Before reporting, poll compares generation_ with
 * the value it started from, so a switch made meanwhile silences it. delivery_ lets one report
 * through at a time and is taken before mutex_, never while holding it.
 */
#include "transport/Cable.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <system_error>

#include "platform/ChildProcess.h"
#include "platform/Paths.h"

namespace {

constexpr std::uint16_t firstForwardPort = 53600;
constexpr std::uint16_t deviceReversePort = 53533;
// adb may start its server on first use; a tool that hangs beyond this is
// treated as having found nothing.
constexpr auto adbLimit = std::chrono::seconds(20);

std::optional<std::string> firstExecutable(const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates) {
        std::error_code error;
        // A directory can pass the X_OK test too, hence the check for a regular file. The
        // error_code overload turns a missing path into false instead of an exception.
        if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::string tcp(std::uint16_t port) { return "tcp:" + std::to_string(port); }

}  // namespace

std::vector<std::string> Cable::adbCandidates() {
    std::string home = Paths::home().string();
    return {home + "/Library/Android/sdk/platform-tools/adb", "/opt/homebrew/bin/adb", "/usr/local/bin/adb",
            home + "/Android/Sdk/platform-tools/adb", "/usr/bin/adb"};
}

const std::optional<std::string>& Cable::defaultPath() {
    static const std::optional<std::string> path = firstExecutable(adbCandidates());
    return path;
}

std::vector<std::string> Cable::serials(const std::string& devicesOutput) {
    std::vector<std::string> usable;
    std::istringstream lines(devicesOutput);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> pieces;
        for (std::string piece; words >> piece;) pieces.push_back(piece);
        // Exactly "<serial> device": the header, other states, extra columns,
        // devices reached over the network and emulators all fall out here.
        if (pieces.size() != 2 || pieces[1] != "device") continue;
        if (pieces[0].find(':') != std::string::npos || pieces[0].starts_with("emulator")) continue;
        usable.push_back(pieces[0]);
    }
    return usable;
}

// The thread starts while enabled_ is still false, so it sleeps until setEnabled(true) and leaves
// the owner time to set found.
Cable::Cable() : path_(defaultPath()), interval_(std::chrono::seconds(3)) { startWatching(); }

Cable::Cable(const std::vector<std::string>& candidates, std::chrono::milliseconds interval)
    : path_(firstExecutable(candidates)), interval_(interval) {
    startWatching();
}

void Cable::startWatching() {
    // A system short of threads leaves the cable unwatched rather than the
    // program unstarted: devices on the network are still found.
    try {
        worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
}

Cable::~Cable() {
    {
        // Setting the flag under the lock keeps it from slipping in between run's check and its
        // wait, where the wake would be lost.
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void Cable::setEnabled(bool on) {
    {
        std::lock_guard guard(mutex_);
        if (enabled_ == on) return;
        enabled_ = on;
        ++generation_;
        // Lets run poll at once instead of waiting out the rest of the previous interval.
        nextPoll_ = std::chrono::steady_clock::now();
    }
    wake_.notify_all();
    if (on) return;
    // Waits for a report in progress. A poll that gets the lock afterwards sees the changed
    // generation and drops its ports, so the empty list comes after them. For the same reason
    // found must not call setEnabled(false): poll already holds delivery_ on that thread.
    std::lock_guard delivering(delivery_);
    found({});
}

bool Cable::enabled() const {
    std::lock_guard guard(mutex_);
    return enabled_;
}

void Cable::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!enabled_) {
            wake_.wait(lock);
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        if (now < nextPoll_) {
            wake_.wait_until(lock, nextPoll_);
            continue;
        }
        // The interval counts from the start of a poll: at 3 s, a poll that takes 4 s is followed
        // by the next one immediately.
        nextPoll_ = now + interval_;
        std::uint64_t generation = generation_;
        lock.unlock();
        poll(generation);
        lock.lock();
    }
}

void Cable::poll(std::uint64_t generation) {
    std::vector<std::uint16_t> result;
    for (const std::string& serial : serials(adb({"devices"}))) {
        std::optional<std::uint16_t> port = portFor(serial);
        if (!port) continue;
        // Repeating both commands on every poll restores the tunnels of a device that was plugged
        // in again and picks up a changed listenPort.
        adb({"-s", serial, "forward", tcp(*port), tcp(tcpPort)});
        adb({"-s", serial, "reverse", tcp(deviceReversePort), tcp(listenPort)});
        result.push_back(*port);
    }
    std::lock_guard delivering(delivery_);
    {
        std::lock_guard guard(mutex_);
        if (generation != generation_) return;
    }
    found(result);
}

// nullopt once the 16-bit port range is used up: such a device gets no tunnel.
std::optional<std::uint16_t> Cable::portFor(const std::string& serial) {
    auto known = ports_.find(serial);
    if (known != ports_.end()) return known->second;
    // Entries are never removed, so the map's size gives the next unused port: 53600 for the first
    // serial, 53601 for the second, 65535 for the 11936th. The sum is a size_t, so it can pass
    // 65535 without wrapping.
    std::size_t next = firstForwardPort + ports_.size();
    if (next > 65535) return std::nullopt;
    ports_[serial] = static_cast<std::uint16_t>(next);
    return static_cast<std::uint16_t>(next);
}

std::string Cable::adb(const std::vector<std::string>& arguments) const {
    if (!path_) return {};
    return ChildProcess::output(*path_, arguments, adbLimit).value_or("");
}
