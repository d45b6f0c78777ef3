/*
 * Broadcasts announcements and listens for those of others on one UDP socket. start launches a
 * detached thread that blocks in receive, and a main-queue timer that calls announce; both reach
 * the Discovery through a weak pointer, so neither keeps it alive. The Socket is shared with the
 * thread, and its descriptor closes when the last holder lets go.
 */
#include "transport/Discovery.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "transport/AnnouncementGate.h"
#include "transport/Interfaces.h"
#include "wire/ZintError.h"

// Shared with the receive thread, so the descriptor stays valid until the
// thread has seen that the Discovery is gone.
struct Discovery::Socket {
    int fd;
    std::atomic<bool> stopped{false};

    explicit Socket(int fd) : fd(fd) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

namespace {

constexpr auto interval = std::chrono::milliseconds(1500);

bool isAnnouncement(const Json& payload) {
    // {"zint": 1} passes; {"zint": "1"} does not, because a string is no number.
    const Json* zint = valueAt(payload, "zint");
    return zint != nullptr && zint->is_number() && *zint == 1;
}

}  // namespace

Discovery::Discovery(std::uint16_t port)
    : socket_(std::make_shared<Socket>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))), port_(port) {
    int fd = socket_->fd;
    if (fd < 0) return;
    int one = 1;
    // The reuse options let several sockets share the port on one computer. Without SO_BROADCAST
    // the system refuses to send to a broadcast address.
    for (int option : {SO_REUSEADDR, SO_REUSEPORT, SO_BROADCAST})
        ::setsockopt(fd, SOL_SOCKET, option, &one, sizeof one);
    sockaddr_in any = *ipv4("0.0.0.0", port);
    withAddress(any, [fd](const sockaddr* to, socklen_t length) { return ::bind(fd, to, length); });
}

Discovery::~Discovery() {
    // Must be set before the shutdown: a thread woken with the flag still clear would treat the
    // failed read as temporary and sleep.
    socket_->stopped = true;
    // Wakes the receive thread out of recvfrom so it can let go.
    ::shutdown(socket_->fd, SHUT_RDWR);
    if (timer_ == 0) return;
    // The last reference can be the one receive holds while heard runs, so this destructor may run
    // on the receive thread. The posted task copies the timer id because the object is gone by
    // then.
    if (MainQueue::isMainThread()) {
        MainQueue::cancel(timer_);
    } else {
        MainQueue::post([timer = timer_] { MainQueue::cancel(timer); });
    }
}

void Discovery::start() {
    std::weak_ptr<Discovery> owner = weak_from_this();
    if (owner.expired()) throw std::logic_error("Discovery must be owned by a shared_ptr");
    // The thread comes before the timer, so a refusal leaves no timer to cancel.
    try {
        std::thread([socket = socket_, owner] { receive(socket, owner); }).detach();
    } catch (const std::system_error&) {
        throw ZintError("Системе не хватает ресурсов, чтобы искать устройства рядом");
    }
    timer_ = MainQueue::every(interval, [owner] {
        if (auto self = owner.lock()) self->announce();
    });
    announce();
}

void Discovery::announce(const std::optional<std::vector<std::string>>& targets) {
    std::optional<Bytes> payload = announcement();
    if (!payload) return;
    std::vector<std::string> addresses;
    if (targets) {
        addresses = *targets;
    } else {
        for (const Interface& entry : interfaces()) addresses.push_back(entry.broadcast);
        addresses.push_back("255.255.255.255");
    }
    int fd = socket_->fd;
    for (const std::string& target : addresses) {
        std::optional<sockaddr_in> address = ipv4(target, port_);
        if (!address) continue;
        withAddress(*address, [&](const sockaddr* to, socklen_t length) {
            return ::sendto(fd, payload->data(), payload->size(), 0, to, length);
        });
    }
}

// Runs on its own thread for as long as the Discovery exists.
void Discovery::receive(const std::shared_ptr<Socket>& socket, const std::weak_ptr<Discovery>& owner) {
    std::array<uint8_t, 2048> buffer;
    // Local to this thread, so it needs no lock.
    AnnouncementGate gate;
    while (!socket->stopped) {
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        ssize_t n =
            ::recvfrom(socket->fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        // Covers errors and empty datagrams alike. The pause keeps a socket that fails every time
        // from spinning the loop.
        if (n < 1) {
            if (!socket->stopped) std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        Json payload = object(ByteView(buffer.data(), static_cast<size_t>(n)));
        if (payload.empty() || !isAnnouncement(payload)) continue;
        // Asked last, so unrelated datagrams never reach the gate.
        if (!gate.pass(sender.sin_addr.s_addr, AnnouncementGate::Clock::now())) continue;
        auto self = owner.lock();
        if (!self) return;
        self->heard(payload, text(sender.sin_addr));
    }
}
