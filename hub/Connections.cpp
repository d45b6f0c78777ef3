#include "hub/Connections.h"
#include "hub/Connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "hub/ClientStream.h"
#include "hub/HandshakeTurns.h"
#include "hub/Limits.h"
#include "hub/Sockets.h"

namespace Hub {
namespace {

// A close is checked for this often, and idle connections looked over.
constexpr guint sweepSeconds = 1;
// A hello that came in part is looked at again after this long.
constexpr guint helloRetryMilliseconds = 20;
// While connections wait for a handshake turn, the handshakes under way are
// looked over this often.
constexpr guint turnCheckMilliseconds = 20;

gint64 microseconds(std::chrono::milliseconds duration) {
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

std::string reason(int status) {
    const char* phrase = soup_status_get_phrase(static_cast<guint>(status));
    return phrase ? phrase : "Error";
}

}  // namespace

struct Pending {
    Connections* self;
    std::string key;
    std::string answer;
};

Connections::Connections(SoupServer* server, GTlsCertificate* certificate, GSocket* listener, size_t cap,
                         size_t handshakes)
    : server_(server),
      certificate_(G_TLS_CERTIFICATE(g_object_ref(certificate))),
      context_(g_main_context_ref_thread_default()),
      cap_(cap),
      handshakes_(handshakes) {
    // A descriptor of its own on the shared socket, so that no GSocket is
    // used by two threads.
    GError* error = nullptr;
    int descriptor = dup(g_socket_get_fd(listener));
    listener_ = descriptor < 0 ? nullptr : g_socket_new_from_fd(descriptor, &error);
    if (!listener_) {
        std::string message = error ? error->message : g_strerror(errno);
        if (error) g_error_free(error);
        if (descriptor >= 0) ::close(descriptor);
        g_object_unref(certificate_);
        g_main_context_unref(context_);
        throw std::runtime_error(message);
    }
    g_socket_set_blocking(listener_, FALSE);
    keepAlive();
    incoming_ = attach(g_socket_create_source(listener_, G_IO_IN, nullptr), G_SOURCE_FUNC(onIncoming), this);
    sweeper_ = attach(g_timeout_source_new_seconds(sweepSeconds), onSweep, this);
}

GSource* Connections::attach(GSource* source, GSourceFunc callback, gpointer data, GDestroyNotify destroy) {
    g_source_set_callback(source, callback, data, destroy);
    g_source_attach(source, context_);
    return source;
}

// libsoup keeps a connection alive after an answer only while it has a
// listener of its own. It gets one that nothing can reach: one end of a
// socket pair whose other end never writes.
void Connections::keepAlive() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    GError* error = nullptr;
    GSocket* unreachable = g_socket_new_from_fd(pair[0], &error);
    if (!unreachable || !soup_server_listen_socket(server_, unreachable, SoupServerListenOptions(0), &error)) {
        g_printerr("quorvel-hub: %s\n", error ? error->message : "socket pair");
        if (error) g_error_free(error);
        if (!unreachable) ::close(pair[0]);
        ::close(pair[1]);
    } else {
        quiet_ = pair[1];
    }
    if (unreachable) g_object_unref(unreachable);
}

Connections::~Connections() {
    checkTurnsSoon(false);
    for (GSource* source : {incoming_, sweeper_}) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    for (auto& [key, connection] : table_) {
        g_cancellable_cancel(connection->cancel);
        if (connection->socket) g_socket_shutdown(connection->socket, TRUE, TRUE, nullptr);
    }
    // A refusal still being written holds its socket: its answer comes first.
    while (pending_ > 0) g_main_context_iteration(context_, TRUE);
    table_.clear();
    counted();
    g_object_unref(listener_);
    if (quiet_ >= 0) ::close(quiet_);
    g_object_unref(certificate_);
    g_main_context_unref(context_);
}

// One connection per wake: every serving thread watches the listening socket,
// and the one free first takes the next connection.
gboolean Connections::onIncoming(GSocket* listener, GIOCondition, gpointer self) {
    GError* error = nullptr;
    GSocket* socket = g_socket_accept(listener, nullptr, &error);
    if (socket) {
        static_cast<Connections*>(self)->accept(socket);
        return G_SOURCE_CONTINUE;
    }
    // Out of descriptors: the sweep frees some, and the kernel keeps the rest
    // waiting in the backlog meanwhile. Another thread was quicker: nothing.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
        g_printerr("quorvel-hub: accept: %s\n", error->message);
    }
    g_error_free(error);
    return G_SOURCE_CONTINUE;
}

void Connections::accept(GSocket* socket) {
    GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
    std::string key = remote ? Sockets::key(remote) : std::string();
    if (remote) g_object_unref(remote);
    // The system gives an address and port to one connection at a time, so
    // one still kept under the same key has ended, whatever its state says:
    // its client reset it and connected again from the same port.
    if (table_.count(key)) close(key);
    if (key.empty() || !makeRoom()) {
        g_socket_close(socket, nullptr);
        g_object_unref(socket);
        return;
    }
    // Headers and body go out as separate writes: without this the body
    // would wait for the client's delayed acknowledgement, 40 ms a request.
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    connection->network = Sockets::network(key.substr(0, key.rfind(' ')));
    Connection& added = *connection;
    table_[key] = std::move(connection);
    counted();
    awaitHello(added, key);
}

void Connections::awaitHello(Connection& connection, const std::string& key) {
    connection.watch =
        attach(g_socket_create_source(connection.socket, G_IO_IN, nullptr), G_SOURCE_FUNC(onReadable),
               new Pending{this, key, {}}, [](gpointer pending) { delete static_cast<Pending*>(pending); });
}

gboolean Connections::onReadable(GSocket*, GIOCondition, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    Connections& self = *pending->self;
    std::string key = pending->key;  // the watch, and `pending` with it, may go below
    Connection& connection = *self.table_.at(key);
    switch (Sockets::helloArrived(connection.socket)) {
    case Sockets::Hello::invalid:
        self.close(key);
        break;
    case Sockets::Hello::arrived:
        connection.stopWaiting();
        connection.state = Connection::State::ready;
        self.giveTurns();
        break;
    case Sockets::Hello::waiting:
        // The rest of the hello is on its way: look again shortly, rather
        // than wake for the same bytes over and over.
        connection.stopWaiting();
        connection.retry =
            self.attach(g_timeout_source_new(helloRetryMilliseconds), onRetry, new Pending{&self, key, {}},
                        [](gpointer pending) { delete static_cast<Pending*>(pending); });
        break;
    }
    return G_SOURCE_REMOVE;
}

gboolean Connections::onRetry(gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    Connection& connection = *pending->self->table_.at(pending->key);
    // Destroying the source runs its destroy notice, which frees `pending`.
    Connections& self = *pending->self;
    std::string key = pending->key;
    connection.stopWaiting();
    self.awaitHello(connection, key);
    return G_SOURCE_REMOVE;
}

// The handshake itself happens on the HTTP server's first read, on a thread
// of the TLS backend; the sweep drops a connection that has not brought a
// request by tlsHandshakeDeadline.
void Connections::handOver(Connection& connection, const std::string& key) {
    GSocketConnection* tcp = g_socket_connection_factory_create_connection(connection.socket);
    GError* error = nullptr;
    // No database: clients are not asked for certificates, and the system's
    // authorities, copied into every connection, cost megabytes and a
    // hundred milliseconds of the main loop each.
    auto* tls = static_cast<GIOStream*>(g_initable_new(
        g_tls_backend_get_server_connection_type(g_tls_backend_get_default()), nullptr, &error, "base-io-stream", tcp,
        "certificate", certificate_, "database", nullptr, "require-close-notify", FALSE, nullptr));
    g_object_unref(tcp);
    if (!tls) {
        g_printerr("quorvel-hub: TLS: %s\n", error->message);
        g_error_free(error);
        close(key);
        return;
    }
    connection.state = Connection::State::serving;
    connection.handshake = G_TLS_CONNECTION(g_object_ref(tls));
    GSocketAddress* local = g_socket_get_local_address(connection.socket, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(connection.socket, nullptr);
    GIOStream* stream = ClientStream::wrap(tls);
    soup_server_accept_iostream(server_, stream, local, remote, nullptr);
    g_object_unref(stream);
    g_object_unref(tls);
    if (local) g_object_unref(local);
    if (remote) g_object_unref(remote);
}

// Hands waiting connections over while fewer than handshakes_ handshakes are
// under way. When none is free, the one under way longest gives way once it
// has had its turn, so that hellos followed by silence hold up the others for
// no longer than that.
void Connections::giveTurns() {
    gint64 now = g_get_monotonic_time();
    for (;;) {
        std::vector<HandshakeTurns::Waiting> waiting;
        std::map<std::string, size_t> busy;
        size_t running = 0;
        Connection* longest = nullptr;
        for (auto& [key, connection] : table_) {
            if (connection->state == Connection::State::ready) {
                waiting.push_back({&key, &connection->network, connection->since});
                ++busy[connection->network];
            } else if (connection->handshaking()) {
                ++running;
                ++busy[connection->network];
                // With its client's bytes unread it waits for a helper
                // itself (all busy, or a slow machine): cutting frees none.
                bool heldByClient = Sockets::unreadBytes(connection->socket) == 0;
                if (heldByClient && (!longest || connection->handedOver < longest->handedOver)) {
                    longest = connection.get();
                }
            }
        }
        checkTurnsSoon(!waiting.empty());
        if (waiting.empty()) return;
        if (running >= handshakes_) {
            if (!longest || now - longest->handedOver < microseconds(handshakeTurn)) return;
            shutDown(*longest);
            continue;
        }
        std::string key = HandshakeTurns::next(waiting, busy);
        Connection& chosen = *table_.at(key);
        chosen.handedOver = now;
        handOver(chosen, key);
    }
}

void Connections::checkTurnsSoon(bool waiting) {
    if (waiting && !turnCheck_) {
        turnCheck_ = attach(g_timeout_source_new(turnCheckMilliseconds), onTurnCheck, this);
    } else if (!waiting && turnCheck_) {
        g_source_destroy(turnCheck_);
        g_source_unref(turnCheck_);
        turnCheck_ = nullptr;
    }
}

gboolean Connections::onTurnCheck(gpointer self) {
    static_cast<Connections*>(self)->giveTurns();
    return G_SOURCE_CONTINUE;
}

// At the cap, the connection idle the longest makes way; none idle: no room.
bool Connections::makeRoom() {
    size_t live = 0;
    Connection* oldest = nullptr;
    for (auto& [key, connection] : table_) {
        if (connection->state == Connection::State::closing) continue;
        ++live;
        if (connection->idle() && (!oldest || connection->since < oldest->since)) oldest = connection.get();
    }
    if (table_.size() >= 2 * cap_) return false;
    if (live < cap_) return true;
    if (!oldest) return false;
    shutDown(*oldest);
    return true;
}

Connections::Connection* Connections::find(SoupServerMessage* message) {
    auto found = table_.find(Sockets::key(soup_server_message_get_remote_address(message)));
    return found == table_.end() ? nullptr : found->second.get();
}

void Connections::requestRead(SoupServerMessage* message) {
    Connection* connection = find(message);
    if (!connection) return;
    ++connection->inFlight;
    connection->since = g_get_monotonic_time();
    if (!connection->answered) {
        connection->answered = true;
        giveTurns();  // its handshake is done
    }
}

void Connections::requestEnded(SoupServerMessage* message) {
    Connection* connection = find(message);
    if (connection && connection->inFlight > 0) {
        --connection->inFlight;
        connection->since = g_get_monotonic_time();
        connection->unread = -1;
    }
}

void Connections::refuse(SoupServerMessage* message, int status, const std::string& body) {
    Connection* connection = find(message);
    GIOStream* stream = soup_server_message_steal_connection(message);
    if (!stream) return;
    if (!connection || connection->state != Connection::State::serving) {
        g_io_stream_close(stream, nullptr, nullptr);
        g_object_unref(stream);
        return;
    }
    // The stream is ours again. The answer is written, our side of the TCP
    // connection ended, and the body left unread until the socket is closed
    // after discardDeadline: the client has read the answer by then, and
    // what it sends meanwhile only fills the kernel's buffer.
    connection->tls = stream;
    connection->state = Connection::State::refused;
    connection->since = g_get_monotonic_time();
    auto* pending =
        new Pending{this, Sockets::key(soup_server_message_get_remote_address(message)),
                    "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body};
    ++pending_;
    g_output_stream_write_all_async(
        g_io_stream_get_output_stream(stream), pending->answer.data(), pending->answer.size(), G_PRIORITY_DEFAULT,
        connection->cancel,
        [](GObject* output, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            --pending->self->pending_;
            g_output_stream_write_all_finish(G_OUTPUT_STREAM(output), result, nullptr, nullptr);
            auto found = pending->self->table_.find(pending->key);
            if (found != pending->self->table_.end() && found->second->state == Connection::State::refused) {
                g_socket_shutdown(found->second->socket, FALSE, TRUE, nullptr);
            }
        },
        pending);
}

void Connections::shutDown(Connection& connection) {
    g_cancellable_cancel(connection.cancel);
    g_socket_shutdown(connection.socket, TRUE, TRUE, nullptr);
    connection.state = Connection::State::closing;
    connection.since = g_get_monotonic_time();
}

void Connections::close(const std::string& key) {
    table_.erase(key);
    counted();
}

gboolean Connections::onSweep(gpointer self) {
    static_cast<Connections*>(self)->sweep();
    return G_SOURCE_CONTINUE;
}

void Connections::sweep() {
    gint64 now = g_get_monotonic_time();
    auto older = [&](const Connection& c, auto limit) {
        return now - c.since >= std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    };
    std::vector<std::string> gone;
    for (auto& [key, pointer] : table_) {
        Connection& connection = *pointer;
        using State = Connection::State;
        if (g_socket_is_closed(connection.socket)) {
            gone.push_back(key);  // the HTTP server closed it
        } else if (connection.state == State::greeting || connection.state == State::ready) {
            if (older(connection, tlsHandshakeDeadline)) shutDown(connection);
        } else if (connection.state == State::refused) {
            if (older(connection, discardDeadline)) gone.push_back(key);
        } else if (connection.state == State::closing) {
            // Shut down a sweep ago and still not closed by whoever reads it.
            if (older(connection, std::chrono::seconds(sweepSeconds))) gone.push_back(key);
        } else if (connection.inFlight == 0) {
            bool expired = connection.answered ? older(connection, idleConnectionTimeout)
                                               : older(connection, tlsHandshakeDeadline);
            // Before its first request a connection's bytes may wait for its
            // handshake, which runs on a helper thread that a crowd of
            // handshakes keeps busy: bytes standing still say nothing yet.
            bool left = connection.answered ? Sockets::clientLeft(connection.socket, connection.unread)
                                            : Sockets::closedByClient(connection.socket);
            if (expired || left) {
                shutDown(connection);
            }
        }
    }
    for (const std::string& key : gone) close(key);
    giveTurns();
}

}  // namespace Hub
