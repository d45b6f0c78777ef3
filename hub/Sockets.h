#pragma once
// The hub's raw TCP sockets, below TLS and HTTP: the listening socket, and
// what can be learnt of a client's connection by peeking at it, without
// taking its bytes from whoever reads them next.
#include <gio/gio.h>

#include <cstdint>
#include <string>

namespace Hub::Sockets {

// A listening socket on `address`, non-blocking, with our backlog, for any
// number of serving threads to accept from; raises the descriptor limit for
// maxConnections first. Throws std::runtime_error with a message for the user.
GSocket* listen(GSocketAddress* address);
uint16_t port(GSocket* listener);

// "address port" of an IP socket address: a connection's name among the
// open ones. Empty for any other address.
std::string key(GSocketAddress* address);

// Whom a client address belongs to: an IPv4 address, or an IPv6 network of
// 64 bits, as one host or one customer is given a whole /64 to pick
// addresses from.
std::string network(const std::string& address);

// Whether the client's whole first TLS record (its hello) has arrived.
enum class Hello { waiting, arrived, invalid };
Hello helloArrived(GSocket* socket);

// Bytes the client sent that nobody has read yet.
int unreadBytes(GSocket* socket);
// The client closed or reset a connection that the HTTP server no longer
// reads: it is gone, or the same bytes still wait unread since the last look
// (`unread`, updated).
bool clientLeft(GSocket* socket, int& unread);
// The client closed or reset the connection and left nothing unread.
bool closedByClient(GSocket* socket);

}  // namespace Hub::Sockets
