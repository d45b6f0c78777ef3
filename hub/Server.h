#pragma once
// HTTPS in front of the Service: on each of a few serving threads,
// Connections accepts and finishes TLS and a libsoup server reads and writes
// HTTP; each request is handed to a pool of request threads, since a request
// may wait for a commit, and its answer comes back to its serving thread to be
// sent. The main loop only waits for SIGINT and SIGTERM. Sign-ins
// wait for a key hash on a pool of their own. GET /healthz and GET /metrics
// are for the operator. One log line per request goes to standard error.
#include <cstdint>
#include <memory>
#include <string>

#include "hub/Certificate.h"
#include "hub/Service.h"
#include "hub/Store.h"

namespace Hub {

class Server {
public:
    // Listens on `host`:`port` (0: any free port). Throws std::runtime_error
    // with a message for the user.
    Server(Service& service, Store& store, const TlsFiles& tls, const std::string& host, uint16_t port);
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
    struct Shard;
    std::unique_ptr<State> state_;
};

}  // namespace Hub
