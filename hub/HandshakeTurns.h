#pragma once
// Whose TLS handshake starts next, among the connections of one serving
// thread whose client hello has come: one of the network with the fewest
// connections waiting or under way, and of those the one waiting longest. A
// host that keeps hundreds of handshakes open waits behind a client that
// opens one.
#include <glib.h>

#include <map>
#include <string>
#include <vector>

namespace Hub::HandshakeTurns {

struct Waiting {
    const std::string* key;      // the connection's
    const std::string* network;  // its client's (Sockets::network)
    gint64 since;                // waiting since, monotonic microseconds
};

// The key of the one of `waiting` (not empty) to go next; `busy` counts each
// network's connections waiting or under way.
const std::string& next(const std::vector<Waiting>& waiting, const std::map<std::string, size_t>& busy);

}  // namespace Hub::HandshakeTurns
