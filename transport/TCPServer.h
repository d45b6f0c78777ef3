#pragma once
// The listener for incoming connections, with its own accept thread.
#include <cstdint>
#include <functional>
#include <memory>

#include "transport/Address.h"
#include "transport/TCPStream.h"

class TCPServer {
public:
    // Called on the accept thread for each new connection; no further
    // connection is accepted until it returns.
    using Accept = std::function<void(std::shared_ptr<TCPStream>)>;

    // Listens on `preferred`, or on a free port when that is taken, and
    // starts accepting. Throws ZintError "Не удалось открыть порт", or one
    // saying the system has no thread left for accepting.
    TCPServer(std::uint16_t preferred, Accept accept);
    explicit TCPServer(Accept accept) : TCPServer(tcpPort, std::move(accept)) {}
    // Stops accepting; the listening socket closes once the accept thread
    // has let go of it.
    ~TCPServer();
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    // The port actually bound, in host byte order.
    std::uint16_t port() const { return port_; }

private:
    struct Listener;
    std::shared_ptr<Listener> listener_;
    std::uint16_t port_ = 0;
};
