#pragma once
// Android devices on a USB cable, reached through adb: every attached device
// gets a local port forwarded to its peer app, and a reverse tunnel back to
// this computer's listener.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transport/Address.h"

class Cable {
public:
    using Found = std::function<void(const std::vector<std::uint16_t>& ports)>;

    // Where adb is looked for, in order.
    static std::vector<std::string> adbCandidates();
    // The first executable candidate, looked up once per process.
    static const std::optional<std::string>& defaultPath();
    // The usable device serials in `adb devices` output, in its order.
    static std::vector<std::string> serials(const std::string& devicesOutput);

    Cable();
    // For a different adb (tests): the first executable of `candidates`.
    explicit Cable(const std::vector<std::string>& candidates,
                   std::chrono::milliseconds interval = std::chrono::seconds(3));
    // Waits for a poll that is under way.
    ~Cable();
    Cable(const Cable&) = delete;
    Cable& operator=(const Cable&) = delete;

    // This computer's listener, the target of the reverse tunnel.
    std::atomic<std::uint16_t> listenPort{tcpPort};
    // Set before enabling. Receives the forwarded local ports after every
    // poll on the watcher's thread, and once an empty list on the switching
    // thread when polling stops. It must not wait for the main thread.
    Found found = [](const std::vector<std::uint16_t>&) {};

    // Polls at once and then every interval while on.
    void setEnabled(bool on);
    bool enabled() const;
    // The adb in use; nullopt when there is none.
    const std::optional<std::string>& path() const { return path_; }

private:
    void startWatching();
    void run();
    void poll(std::uint64_t generation);
    std::optional<std::uint16_t> portFor(const std::string& serial);
    std::string adb(const std::vector<std::string>& arguments) const;

    const std::optional<std::string> path_;
    const std::chrono::milliseconds interval_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool enabled_ = false;
    bool stopping_ = false;
    // Bumped on every switch, so that a poll that was under way when
    // polling stopped does not report after the final empty list.
    std::uint64_t generation_ = 0;
    std::chrono::steady_clock::time_point nextPoll_;
    std::mutex delivery_;

    // Watcher thread only. A device keeps its port for the whole run.
    std::map<std::string, std::uint16_t> ports_;
    std::thread worker_;  // not started when the system refused it
};
