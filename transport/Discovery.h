#pragma once
// Finding peers on the local network: one UDP socket that broadcasts this
// device's announcement every 1.5 s and hears everyone else's.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/MainQueue.h"
#include "transport/Address.h"
#include "wire/Bytes.h"
#include "wire/Json.h"

// Owned through a shared_ptr (std::make_shared): the receive thread and the
// timer hold it weakly.
class Discovery : public std::enable_shared_from_this<Discovery> {
public:
    // The payload to send; nullopt sends nothing this time.
    using Announcement = std::function<std::optional<Bytes>()>;
    // An accepted announcement and its sender's dotted-quad address.
    using Heard = std::function<void(const Json& payload, const std::string& address)>;

    // Binds the socket on `port` (a failed bind leaves a Discovery that
    // hears nothing). Nothing is sent or received before start().
    explicit Discovery(std::uint16_t port = discoveryPort);
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // Set both before start(). heard runs on the receive thread.
    Announcement announcement = [] { return std::optional<Bytes>(); };
    Heard heard = [](const Json&, const std::string&) {};

    // Starts the receive thread and the announcement timer and announces at
    // once. Main thread, once. Throws ZintError when the system refuses the
    // thread: then nothing is sent either.
    void start();
    // Sends the announcement to `targets`, or, without a list, to every
    // interface's broadcast address and then to 255.255.255.255. Targets
    // that are not dotted-quad IPv4 are skipped; send errors are ignored.
    void announce(const std::optional<std::vector<std::string>>& targets = std::nullopt);

private:
    struct Socket;
    static void receive(const std::shared_ptr<Socket>& socket, const std::weak_ptr<Discovery>& owner);

    std::shared_ptr<Socket> socket_;
    const std::uint16_t port_;
    MainQueue::TimerId timer_ = 0;
};
