#pragma once
// A client's TLS connection as the HTTP server reads it. The server keeps a
// kept-alive connection, with its TLS session (some 23 KiB), for as long as
// it runs when the client ends it between two requests: a request not yet
// begun has no one to report the end to. Here the client's end (or a reset)
// comes first as one byte of a request that never completes, which the server
// fails and then closes the connection for, as for any request cut short.
#include <gio/gio.h>

namespace Hub::ClientStream {

// A stream over `tls` for the HTTP server; closing it closes `tls`.
GIOStream* wrap(GIOStream* tls);

}  // namespace Hub::ClientStream
