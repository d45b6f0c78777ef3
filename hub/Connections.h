#pragma once
// The hub's TCP side, in front of libsoup: accepts on a listening socket of
// its own (so that the backlog is ours), caps how many connections are open,
// waits for each client's whole TLS hello before handing the connection to
// the HTTP server (whose handshake then takes a thread of the TLS backend),
// and drops a connection that brings no request within the handshake
// deadline. It closes what the HTTP server would leave open: connections idle
// past the timeout and those whose client went away while they were kept
// alive. Each serving thread has one, over the listening socket they share;
// it belongs to the context that was the thread's default when it was made.
#include <libsoup/soup.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Hub {

class Connections {
public:
    // Accepts from `listener`, at most `cap` connections open at once and
    // `handshakes` TLS handshakes under way; connections go to `server`, TLS
    // with `certificate`.
    Connections(SoupServer* server, GTlsCertificate* certificate, GSocket* listener, size_t cap, size_t handshakes);
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // Connections open now, handshaking ones included; from any thread.
    size_t open() const { return open_.load(); }

    // A request was read in full, and its answer has gone (or failed): an
    // idle connection is one between the two.
    void requestRead(SoupServerMessage* message);
    void requestEnded(SoupServerMessage* message);
    // Answers `message` at once with `status` and the JSON `body` and closes
    // its connection, without reading the request's body.
    void refuse(SoupServerMessage* message, int status, const std::string& body);

private:
    struct Connection;
    static gboolean onIncoming(GSocket*, GIOCondition, gpointer self);
    static gboolean onReadable(GSocket*, GIOCondition, gpointer pending);
    static gboolean onRetry(gpointer pending);
    static gboolean onSweep(gpointer self);
    static gboolean onTurnCheck(gpointer self);
    GSource* attach(GSource* source, GSourceFunc callback, gpointer data, GDestroyNotify destroy = nullptr);
    void keepAlive();
    void accept(GSocket* socket);
    void awaitHello(Connection& connection, const std::string& key);
    void handOver(Connection& connection, const std::string& key);
    void giveTurns();
    void checkTurnsSoon(bool waiting);
    bool makeRoom();
    void sweep();
    void shutDown(Connection& connection);
    void close(const std::string& key);
    void counted() { open_.store(table_.size()); }
    Connection* find(SoupServerMessage* message);

    SoupServer* server_;
    GTlsCertificate* certificate_;
    GMainContext* context_;
    const size_t cap_;
    const size_t handshakes_;
    GSource* turnCheck_ = nullptr;  // while connections wait for a turn
    GSocket* listener_ = nullptr;
    GSource* incoming_ = nullptr;
    int quiet_ = -1;  // the far end of the HTTP server's own, unreachable listener
    GSource* sweeper_ = nullptr;
    std::atomic<size_t> open_{0};
    size_t pending_ = 0;  // refusals still being written
    std::map<std::string, std::unique_ptr<Connection>> table_;
};

}  // namespace Hub
