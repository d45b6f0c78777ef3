#include "transport/TCPStream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "transport/Address.h"
#include "wire/ZintError.h"

namespace {

const char* const interrupted = "Связь прервалась";

void setTimeout(int fd, int option, std::chrono::seconds wait) {
    timeval value{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// Waits for a non-blocking connect to finish within `wait`.
bool completes(int fd, std::chrono::seconds wait) {
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(wait).count())) != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

TCPStream::TCPStream(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setTimeouts(Limits::streamRead, Limits::streamWrite);
    // Every frame leaves in one write, so Nagle can only hold back the small
    // closing frames (end, done, ack) for a delayed acknowledgement: about
    // 40 ms at the end of every exchange.
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TCPStream::~TCPStream() {
    std::lock_guard guard(lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::shared_ptr<TCPStream> TCPStream::connect(const std::string& host, std::uint16_t port, std::chrono::seconds wait) {
    std::optional<sockaddr_in> address = ipv4(host, port);
    if (!address) throw ZintError("Неверный адрес");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw ZintError("Нет сети");
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int started =
        withAddress(*address, [fd](const sockaddr* to, socklen_t length) { return ::connect(fd, to, length); });
    bool connected = started == 0 || (errno == EINPROGRESS && completes(fd, wait));
    if (!connected) {
        ::close(fd);
        throw ZintError(noAnswer);
    }
    ::fcntl(fd, F_SETFL, flags);
    return std::make_shared<TCPStream>(fd, host);
}

void TCPStream::setTimeouts(std::chrono::seconds read, std::chrono::seconds write) {
    setTimeout(fd_, SO_RCVTIMEO, read);
    setTimeout(fd_, SO_SNDTIMEO, write);
}

void TCPStream::setLowWater(int bytes) {
    if (lowWater_ == bytes) return;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
    lowWater_ = bytes;
}

void TCPStream::readInto(std::span<uint8_t> out) {
    size_t filled = 0;
    while (filled < out.size()) {
        if (closed_) throw ZintError(interrupted);
        const size_t left = out.size() - filled;
        // The kernel wakes a waiting reader only once a piece has arrived
        // beyond what it already took, so a call that waits for a whole body
        // by pieces would sleep through a last stretch shorter than a piece
        // (until the time-out: a sender that wrote a body often waits for its
        // answer). That last stretch is read by a call of its own, woken by
        // any byte. Each call returns early only on a time-out, a signal or a
        // shutdown, and the loop then looks again.
        const bool last = left <= 2 * wakePiece;
        const size_t asked = last ? left : left - wakePiece;
        setLowWater(last ? 1 : static_cast<int>(wakePiece));
        ssize_t n = ::recv(fd_, out.data() + filled, asked, MSG_WAITALL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ZintError(interrupted);
        filled += static_cast<size_t>(n);
    }
}

Bytes TCPStream::read(size_t count) {
    if (count == 0) return {};
    setLowWater(1);
    Bytes buffer(count);
    size_t filled = 0;
    while (filled < count) {
        // Data already queued would still be handed out after a shutdown.
        if (closed_) throw ZintError(interrupted);
        ssize_t n = ::recv(fd_, buffer.data() + filled, count - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ZintError(interrupted);
        filled += static_cast<size_t>(n);
    }
    return buffer;
}

size_t TCPStream::readSome(std::span<uint8_t> out) {
    if (out.empty()) return 0;
    setLowWater(1);
    for (;;) {
        if (closed_) throw ZintError(interrupted);
        ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ZintError(interrupted);
        return static_cast<size_t>(n);
    }
}

void TCPStream::write(ByteView bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        if (closed_) throw ZintError(interrupted);
        // MSG_NOSIGNAL: a vanished peer must fail the write, not kill the process.
        ssize_t n = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ZintError(interrupted);
        offset += static_cast<size_t>(n);
    }
}

bool TCPStream::hungUp() const {
    pollfd state{fd_, POLLRDHUP, 0};
    return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TCPStream::close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}
