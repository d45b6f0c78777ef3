#include "transport/RFCOMMStream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/FileDescriptor.h"
#include "wire/ZintError.h"

namespace {

ZintError linkLost() { return ZintError("Связь по Bluetooth прервалась"); }

// Runs the SDP search on a thread of its own so that a device that never
// answers costs only the search limit; the thread finishes on its own later.
ServiceSearch searchWithin(const RFCOMMDialer& dialer, const std::string& address) {
    auto task = std::make_shared<std::packaged_task<ServiceSearch()>>(
        [search = dialer.search, address] { return search(address); });
    auto result = task->get_future();
    try {
        std::thread([task] { (*task)(); }).detach();
    } catch (const std::system_error&) {
        throw ZintError("Системе не хватает ресурсов для связи по Bluetooth. Попробуйте позже");
    }
    if (result.wait_for(dialer.searchLimit) != std::future_status::ready) return {};
    return result.get();
}

}  // namespace

std::shared_ptr<RFCOMMStream> RFCOMMStream::connect(const std::string& address, const RFCOMMDialer& dialer) {
    if (!dialer.knows(address)) throw ZintError("Устройство Bluetooth не найдено");
    ServiceSearch service = searchWithin(dialer, address);
    switch (service.outcome) {
    case ServiceSearch::Outcome::noAnswer:
        throw ZintError("Устройство не отвечает по Bluetooth");
    case ServiceSearch::Outcome::noService:
        throw ZintError("На устройстве не открыт Zint с включённым Bluetooth");
    case ServiceSearch::Outcome::found:
        break;
    }
    int socket = dialer.open(address, service.channel, dialer.openLimit);
    if (socket < 0) throw ZintError("Не удалось соединиться по Bluetooth");
    return std::make_shared<RFCOMMStream>(socket, kernelFramedMtu);
}

RFCOMMStream::RFCOMMStream(int socket, std::size_t mtu, std::chrono::milliseconds idle)
    : socket_(socket), wake_(-1), piece_(std::max(mtu, minimumMtu)), idle_(idle) {
    FileDescriptor owned(socket);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    // Waits happen in poll, where close() can interrupt them.
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        int error = errno;
        ::close(wake_);
        throw std::system_error(error, std::generic_category(), "fcntl");
    }
    owned.release();
}

RFCOMMStream::~RFCOMMStream() {
    ::close(socket_);
    ::close(wake_);
}

void RFCOMMStream::await(short events) {
    pollfd fds[2] = {{socket_, events, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        if (closed_) throw linkLost();
        int ready = ::poll(fds, 2, static_cast<int>(idle_.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || fds[1].revents != 0) throw linkLost();
        return;
    }
}

Bytes RFCOMMStream::read(size_t count) {
    Bytes result(count);
    size_t filled = 0;
    // The kernel keeps what arrived before the peer hung up, so the socket is
    // drained before its end is taken as a lost link.
    while (filled < count) {
        if (closed_) throw linkLost();
        ssize_t got = ::recv(socket_, result.data() + filled, count - filled, 0);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            await(POLLIN);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            throw linkLost();
        }
    }
    return result;
}

void RFCOMMStream::send(ByteView piece) {
    while (!piece.empty()) {
        if (closed_) throw linkLost();
        ssize_t sent = ::send(socket_, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            piece = piece.subspan(static_cast<size_t>(sent));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            await(POLLOUT);
        } else if (errno != EINTR) {
            throw linkLost();
        }
    }
}

void RFCOMMStream::write(ByteView bytes) {
    if (closed_) throw linkLost();
    for (size_t offset = 0; offset < bytes.size(); offset += piece_)
        send(bytes.subspan(offset, std::min(piece_, bytes.size() - offset)));
}

void RFCOMMStream::close() {
    if (closed_.exchange(true)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t signalled = ::write(wake_, &one, sizeof one);
    // Ends the RFCOMM channel for the peer; the descriptor itself stays open
    // until the stream is gone, so a blocked call never sees it reused.
    ::shutdown(socket_, SHUT_RDWR);
}
