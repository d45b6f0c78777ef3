#pragma once
// One open connection as Connections keeps it: its state from the client's
// hello to its close, and what the sweep and the handshake turns look at.
#include <gio/gio.h>

#include <string>

#include "hub/Connections.h"

namespace Hub {

struct Connections::Connection {
    // ready: the hello has come, and the handshake waits for its turn.
    enum class State { greeting, ready, serving, refused, closing };
    State state = State::greeting;
    std::string network;  // the client's (Sockets::network)
    gint64 handedOver = 0;
    GSocket* socket = nullptr;
    GIOStream* tls = nullptr;             // ours once refused; the HTTP server holds it while serving
    GTlsConnection* handshake = nullptr;  // while its handshake is under way
    GCancellable* cancel = g_cancellable_new();
    gint64 since = g_get_monotonic_time();  // of the state, or of the last request
    int inFlight = 0;
    int unread = -1;           // bytes waiting at the last sweep while idle
    bool answered = false;     // a request has come: the handshake is done
    GSource* watch = nullptr;  // for the client's first flight, before the handshake
    GSource* retry = nullptr;

    ~Connection() {
        stopWaiting();
        if (socket) {
            g_socket_close(socket, nullptr);
            g_object_unref(socket);
        }
        if (tls) g_object_unref(tls);
        handshakeDone();
        g_object_unref(cancel);
    }
    void stopWaiting() {
        for (GSource** source : {&watch, &retry}) {
            if (!*source) continue;
            g_source_destroy(*source);
            g_source_unref(*source);
            *source = nullptr;
        }
    }
    bool idle() const {
        return state == State::greeting || state == State::ready || (state == State::serving && inFlight == 0);
    }
    // Handed to the HTTP server, whose TLS handshake is under way until it
    // has agreed on a protocol version or the first request comes, whichever
    // is seen first, or until the server closed the connection (the handshake
    // failed, as when its client left half-way). The version is set on the
    // TLS backend's helper thread, once, before the handshake ends: read
    // here, it tells done or not yet.
    bool handshaking() {
        if (handshake && (answered || state != State::serving || g_socket_is_closed(socket) ||
                          g_tls_connection_get_protocol_version(handshake) != G_TLS_PROTOCOL_VERSION_UNKNOWN)) {
            handshakeDone();
        }
        return handshake != nullptr;
    }
    void handshakeDone() {
        if (handshake) g_object_unref(handshake);
        handshake = nullptr;
    }
};

}  // namespace Hub
