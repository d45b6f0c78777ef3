/*
 * Binds a listening TCP socket and hands each accepted connection to a callback from a detached
 * thread. The server and that thread share one Listener, which owns the descriptor and carries the
 * stop flag. Destroying the server sets the flag and shuts the socket down but does not wait, so a
 * callback already running may outlast the server.
 */
#include "transport/TCPServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "transport/Limits.h"
#include "wire/ZintError.h"

// Shared by the server and its accept thread, so the descriptor outlives
// whichever of the two finishes last.
struct TCPServer::Listener {
    int fd;
    Accept accept;
    std::atomic<bool> stopped{false};

    Listener(int fd, Accept accept) : fd(fd), accept(std::move(accept)) {}
    ~Listener() { ::close(fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
};

namespace {

bool bindTo(int fd, std::uint16_t port) {
    sockaddr_in address = *ipv4("0.0.0.0", port);
    return withAddress(address, [fd](const sockaddr* to, socklen_t length) { return ::bind(fd, to, length); }) == 0;
}

// Asks the kernel, since after binding to port 0 only it knows the number chosen.
std::uint16_t boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

TCPServer::TCPServer(std::uint16_t preferred, Accept accept) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw ZintError("Не удалось открыть порт");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The second bind runs only if the first fails; port 0 lets the kernel pick a free one.
    if (!(bindTo(fd, preferred) || bindTo(fd, 0)) || ::listen(fd, Limits::listenBacklog) != 0) {
        ::close(fd);
        throw ZintError("Не удалось открыть порт");
    }
    port_ = boundPort(fd);
    // From here the Listener closes the descriptor, so the failure path below must not.
    listener_ = std::make_shared<Listener>(fd, std::move(accept));

    auto acceptLoop = [listener = listener_] {
        while (!listener->stopped) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            int client = ::accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (client < 0) {
                // The pause keeps a lasting error, such as running out of descriptors, from
                // spinning the loop.
                if (!listener->stopped) std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            // A connection that slipped in during the stop is dropped without reaching the
            // callback.
            if (listener->stopped) {
                ::close(client);
                break;
            }
            listener->accept(std::make_shared<TCPStream>(client, text(peer.sin_addr)));
        }
    };
    try {
        std::thread(std::move(acceptLoop)).detach();
    } catch (const std::system_error&) {
        throw ZintError("Системе не хватает ресурсов, чтобы принимать соединения");
    }
}

TCPServer::~TCPServer() {
    // Set before the shutdown, so the woken thread sees it and leaves without pausing.
    listener_->stopped = true;
    // Wakes the accept thread, which then lets go of the socket.
    ::shutdown(listener_->fd, SHUT_RDWR);
}
