/*
 * Turns a connected socket into a blocking stream that moves exact byte counts, and makes loopback
 * socket pairs to run it on. read and write loop over partial transfers and report a lost
 * connection as a ZintError. close may come from another thread: it sets the flag the loops look
 * at and shuts the socket down, while the descriptor itself lives until the destructor.
 */
#include "support/FdStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "wire/ZintError.h"

// The stream owns the descriptor. It is released only here, so its number cannot be reused for
// another file while a call on this stream is still running.
FdStream::~FdStream() { ::close(fd_); }

// Returns exactly count bytes or throws. If 10 are wanted and 4 arrive, the next recv asks for 6
// at offset 4.
Bytes FdStream::read(size_t count) {
    Bytes out(count);
    size_t done = 0;
    while (done < count) {
        if (closed_) throw ZintError("Связь прервалась");
        ssize_t n = ::recv(fd_, out.data() + done, count - done, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer has finished sending; with bytes still owed, that is as much a
        // failure as an error.
        if (n <= 0) throw ZintError("Связь прервалась");
        done += static_cast<size_t>(n);
    }
    return out;
}

void FdStream::write(ByteView bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (closed_) throw ZintError("Связь прервалась");
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE, which by default ends the process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ZintError("Связь прервалась");
        done += static_cast<size_t>(n);
    }
}

// A timeout of zero makes this a look without waiting, and no data is consumed. POLLHUP and
// POLLERR are reported without being requested.
bool FdStream::hungUp() const {
    pollfd state{fd_, POLLRDHUP, 0};
    return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void FdStream::close() {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
}

// The port stays 0 so the kernel picks a free one, and getsockname reads it back for connect. One
// thread can do both ends because the kernel completes the connection from the listen queue before
// accept is called. The caller owns both descriptors.
std::pair<int, int> loopbackTcpPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::system_error(errno, std::generic_category(), "loopback listener");
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::system_error(errno, std::generic_category(), "loopback connect");
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (server < 0) throw std::system_error(errno, std::generic_category(), "loopback accept");
    // Sends small writes at once instead of holding them back to be merged.
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {client, server};
}
