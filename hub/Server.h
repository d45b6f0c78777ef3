#pragma once
// HTTPS in front of the Service: libsoup's server on the GLib main loop reads
// and writes HTTP; each request is handed to a pool of request threads, since
// a request may wait for a commit or a key hash, and its answer comes back to
// the main loop to be sent. One log line per request goes to standard error.
#include <cstdint>
#include <memory>
#include <string>

#include "hub/Certificate.h"
#include "hub/Service.h"

namespace Hub {

class Server {
public:
    // Listens on `host`:`port` (0: any free port). Throws std::runtime_error
    // with a message for the user.
    Server(Service& service, const TlsFiles& tls, const std::string& host, uint16_t port);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // https://host:port, without a trailing slash: the base a client appends
    // its paths to.
    std::string url() const;
    // Serves until SIGINT or SIGTERM (caught from construction on).
    void run();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Hub
