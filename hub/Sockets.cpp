#include "hub/Sockets.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "hub/Limits.h"

namespace Hub::Sockets {
namespace {

// Every open connection costs a descriptor; the default soft limit of 1024
// would stop accept() long before the cap.
void allowDescriptors() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t wanted = 2 * maxConnections + 256;
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

GSocket* listen(GSocketAddress* address) {
    allowDescriptors();
    GError* error = nullptr;
    GSocket* listener =
        g_socket_new(g_socket_address_get_family(address), G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
    if (listener) {
        g_socket_set_listen_backlog(listener, listenBacklog);
        g_socket_set_blocking(listener, FALSE);
    }
    if (!listener || !g_socket_bind(listener, address, TRUE, &error) || !g_socket_listen(listener, &error)) {
        std::string message = error->message;
        g_error_free(error);
        if (listener) g_object_unref(listener);
        throw std::runtime_error(message);
    }
    return listener;
}

uint16_t port(GSocket* listener) {
    GSocketAddress* local = g_socket_get_local_address(listener, nullptr);
    uint16_t port = local ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local)) : 0;
    if (local) g_object_unref(local);
    return port;
}

std::string network(const std::string& address) {
    unsigned char bytes[16];
    if (::inet_pton(AF_INET6, address.c_str(), bytes) != 1) return address;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char text[INET6_ADDRSTRLEN] = {};
    if (std::memcmp(bytes, mapped, sizeof mapped) == 0) {
        ::inet_ntop(AF_INET, bytes + 12, text, sizeof text);
        return text;
    }
    std::memset(bytes + 8, 0, 8);
    ::inet_ntop(AF_INET6, bytes, text, sizeof text);
    return std::string(text) + "/64";
}

std::string key(GSocketAddress* address) {
    if (!G_IS_INET_SOCKET_ADDRESS(address)) return {};
    auto* inet = G_INET_SOCKET_ADDRESS(address);
    gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
    std::string key = std::string(host) + " " + std::to_string(g_inet_socket_address_get_port(inet));
    g_free(host);
    return key;
}

// Part of a hello has come and the client has closed its side: the rest
// never will. Bytes waiting hide the close from a peek, not from poll.
static Hello restOfHello(int descriptor) {
    pollfd closed{descriptor, POLLRDHUP, 0};
    bool ended = poll(&closed, 1, 0) == 1 && (closed.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    return ended ? Hello::invalid : Hello::waiting;
}

// The handshake runs on a thread of the TLS backend, which a client that never
// finishes its hello must not hold: it starts only once the hello is here.
Hello helloArrived(GSocket* socket) {
    int descriptor = g_socket_get_fd(socket);
    unsigned char head[5];
    ssize_t peeked = recv(descriptor, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Hello::waiting : Hello::invalid;
    if (peeked == 0 || head[0] != 0x16) return Hello::invalid;  // closed, or not a TLS handshake
    if (peeked < static_cast<ssize_t>(sizeof head)) return restOfHello(descriptor);
    int waiting = 0;
    ioctl(descriptor, FIONREAD, &waiting);
    return waiting >= 5 + (head[3] << 8 | head[4]) ? Hello::arrived : restOfHello(descriptor);
}

// 1: a byte waits; 0: the client closed or reset; -1: nothing to read yet.
static int peekOne(int descriptor) {
    char byte = 0;
    ssize_t peeked = recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) return 1;
    if (peeked == 0) return 0;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : 0;
}

bool closedByClient(GSocket* socket) { return peekOne(g_socket_get_fd(socket)) == 0; }

int unreadBytes(GSocket* socket) {
    int waiting = 0;
    ioctl(g_socket_get_fd(socket), FIONREAD, &waiting);
    return waiting;
}

bool clientLeft(GSocket* socket, int& unread) {
    int peeked = peekOne(g_socket_get_fd(socket));
    if (peeked <= 0) return peeked == 0;
    int waiting = unreadBytes(socket);
    bool stuck = waiting == unread;
    unread = waiting;
    return stuck;
}

}  // namespace Hub::Sockets
