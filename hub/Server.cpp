#include "hub/Server.h"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <malloc.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "hub/Connections.h"
#include "hub/Limits.h"
#include "hub/LoopThread.h"
#include "hub/Metrics.h"
#include "hub/Sockets.h"
#include "hub/WorkPool.h"

namespace Hub {
namespace {

const char* const startedKey = "quorvel-hub-started";

// Threads that read and write the clients' connections (TLS records, HTTP),
// each with connections of its own: one thread did not keep up with the
// request threads and the database. More than a machine's cores would only
// add switching.
constexpr size_t servingThreads = 4;

// TLS 1.2 and 1.3 only, and in 1.2 only AEAD suites (no CBC, no SHA-1 MAC),
// whatever the system's defaults still allow.
const char* const tlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-SHA1:-AES-128-CBC:-AES-256-CBC:-CAMELLIA-128-CBC:"
    "-CAMELLIA-256-CBC:-3DES-CBC";

std::string json(const Reply& reply) {
    return reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void respond(SoupServerMessage* message, const Reply& reply) {
    std::string body = json(reply);
    soup_server_message_set_status(message, static_cast<guint>(reply.status), nullptr);
    if (reply.retryAfter) {
        soup_message_headers_replace(soup_server_message_get_response_headers(message), "Retry-After",
                                     std::to_string(reply.retryAfter->count()).c_str());
    }
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, body.data(), body.size());
}

Reply errorReply(int status, const char* message) { return Reply{status, nlohmann::json{{"error", message}}}; }

std::optional<std::string> header(SoupServerMessage* message, const char* name) {
    const char* value = soup_message_headers_get_one(soup_server_message_get_request_headers(message), name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string client(SoupServerMessage* message) {
    const char* host = soup_server_message_get_remote_host(message);
    return host ? host : "-";
}

// Time, client address and what happened: never a header, a query or a body.
void log(const std::string& client, const std::string& text) {
    GDateTime* now = g_date_time_new_now_utc();
    gchar* time = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S.%fZ");
    g_printerr("%s %s %s\n", time, client.c_str(), text.c_str());
    g_free(time);
    g_date_time_unref(now);
}

// The answer to anything the Service threw: a full disk is the operator's to
// fix and worth retrying later; anything else is our fault.
Reply failed(const std::string& client, const std::exception& failure) {
    log(client, std::string("quorvel-hub: ") + failure.what());
    if (dynamic_cast<const StorageFullError*>(&failure)) {
        return errorReply(507, "На сервере закончилось место, попробуйте позже");
    }
    return errorReply(500, "Внутренняя ошибка сервера");
}

// A paused request handed to a pool thread, answered on its serving thread.
// Thrown away unanswered, as what still waits for a thread is when the server
// stops, it answers that the server is stopping.
class Waiting {
public:
    Waiting(LoopThread& loop, SoupServerMessage* message)
        : loop_(loop), message_(SOUP_SERVER_MESSAGE(g_object_ref(message))) {}
    ~Waiting() {
        if (message_) answer(errorReply(503, "Сервер останавливается, попробуйте позже"));
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    void answer(Reply reply) {
        loop_.post([message = std::exchange(message_, nullptr), reply = std::move(reply)] {
            respond(message, reply);
            soup_server_message_unpause(message);
            g_object_unref(message);
        });
    }

private:
    LoopThread& loop_;
    SoupServerMessage* message_;
};

}  // namespace

// One serving thread: its loop, its HTTP server and the connections it accepts.
struct Server::Shard {
    Server::State& state;
    LoopThread loop;
    SoupServer* server = nullptr;
    std::unique_ptr<Connections> connections;

    explicit Shard(Server::State& state) : state(state) {}
};

struct Server::State {
    Service& service;
    Store& store;
    GSocket* listener = nullptr;
    std::vector<std::unique_ptr<Shard>> shards;
    std::string url;
    GMainLoop* loop = nullptr;
    guint signals[2] = {0, 0};
    std::unique_ptr<WorkPool> requests;
    std::unique_ptr<WorkPool> signIns;
    Metrics metrics;

    State(Service& service, Store& store) : service(service), store(store) {}

    ~State() {
        // No request thread outlives the rest, and what still waits for one
        // is not started (a sign-in's key hash takes a while): each is
        // answered 503, and what comes meanwhile is refused as busy. The pools
        // stay until the serving threads have ended. The answers handed back
        // are sent (or dropped with their connections) before the server goes.
        if (requests) requests->close();
        if (signIns) signIns->close();
        for (auto& shard : shards) shard->loop.stop();
        for (auto& shard : shards) {
            shard->loop.drain();
            shard->loop.within([&] {
                shard->connections.reset();
                if (shard->server) {
                    soup_server_disconnect(shard->server);
                    g_object_unref(shard->server);
                }
            });
        }
        shards.clear();
        if (listener) {
            g_socket_close(listener, nullptr);
            g_object_unref(listener);
        }
        for (guint source : signals) {
            if (source) g_source_remove(source);
        }
        if (loop) g_main_loop_unref(loop);
    }

    // Bodies past the limit, or of unknown length, are refused before they
    // are read, and their connection closed.
    static void early(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
        auto* shard = static_cast<Shard*>(data);
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
        SoupEncoding encoding = soup_message_headers_get_encoding(headers);
        Reply refusal;
        if (encoding == SOUP_ENCODING_CHUNKED) {
            refusal = errorReply(411, "Нужен заголовок Content-Length");
        } else if (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
                   soup_message_headers_get_content_length(headers) > static_cast<goffset>(maxBodySize)) {
            refusal = errorReply(413, "Неверный запрос: тело больше 256 КБ");
        } else {
            return;
        }
        shard->state.finish(message, refusal.status, "refused");
        shard->connections->refuse(message, refusal.status, json(refusal));
    }

    static void handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
        auto* shard = static_cast<Shard*>(data);
        State* state = &shard->state;
        if (soup_server_message_get_status(message) != 0) return;
        GUri* uri = soup_server_message_get_uri(message);
        SoupMessageBody* body = soup_server_message_get_request_body(message);
        Request request;
        request.method = soup_server_message_get_method(message);
        request.path = g_uri_get_path(uri);
        if (const char* query = g_uri_get_query(uri)) request.query = query;
        request.authorization = header(message, "Authorization");
        request.client = client(message);
        if (body->length > static_cast<goffset>(maxBodySize)) {
            respond(message, errorReply(413, "Неверный запрос: тело больше 256 КБ"));
            return;
        }
        request.body.assign(body->data ? body->data : "", static_cast<size_t>(body->length));
        if (request.path == "/metrics" && request.method == "GET") {
            std::string text = state->renderMetrics();
            soup_server_message_set_status(message, 200, nullptr);
            soup_server_message_set_response(message, "text/plain; version=0.0.4; charset=utf-8", SOUP_MEMORY_COPY,
                                             text.data(), text.size());
        } else if (Service::hashesKey(request)) {
            state->dispatch(*state->signIns, *shard, message, std::move(request),
                            errorReply(429, "Слишком много попыток, подождите несколько минут"));
        } else {
            state->dispatch(*state->requests, *shard, message, std::move(request),
                            errorReply(503, "Сервер перегружен, попробуйте позже"));
        }
    }

    void dispatch(WorkPool& pool, Shard& shard, SoupServerMessage* message, Request request, const Reply& busy) {
        soup_server_message_pause(message);
        auto waiting = std::make_shared<Waiting>(shard.loop, message);
        bool taken = pool.offer([this, waiting, request = std::move(request)] { waiting->answer(answer(request)); });
        // Refused by a pool closed for a stop: the unanswered request says so.
        if (!taken && !pool.closed()) waiting->answer(busy);
    }

    Reply answer(const Request& request) {
        try {
            if (request.path == "/healthz") return health(request);
            return service.handle(request);
        } catch (const std::exception& failure) {
            return failed(request.client, failure);
        }
    }

    // 200 only when the store answers a query now.
    Reply health(const Request& request) {
        if (request.method != "GET") return errorReply(405, "Метод не поддерживается");
        try {
            store.run([](Database& database) { database.query("SELECT 1"); });
        } catch (const std::exception& failure) {
            log(request.client, std::string("quorvel-hub: хранилище не отвечает: ") + failure.what());
            return errorReply(503, "Хранилище не отвечает");
        }
        return Reply{200, nlohmann::json{{"status", "ok"}}};
    }

    std::string renderMetrics() {
        Store::Figures figures = store.figures();
        auto count = [](size_t value) { return static_cast<double>(value); };
        size_t open = 0;
        for (auto& shard : shards) open += shard->connections->open();
        return metrics.render({
            {"quorvel_hub_connections_open", "Client connections open, handshaking ones included.", count(open)},
            {"quorvel_hub_requests_running", "Requests being handled now.", count(requests->running())},
            {"quorvel_hub_requests_waiting", "Requests waiting for a request thread.", count(requests->waiting())},
            {"quorvel_hub_sign_ins_running", "Sign-ins and registrations hashing a key now.",
             count(signIns->running())},
            {"quorvel_hub_sign_ins_waiting", "Sign-ins and registrations waiting for a key hash.",
             count(signIns->waiting())},
            {"quorvel_hub_store_connections", "Connections open to the database.", count(figures.connections)},
            {"quorvel_hub_store_busy", "Database connections running work now.", count(figures.busy)},
            {"quorvel_hub_store_waiting", "Requests waiting for the database.", count(figures.waiting)},
            {"quorvel_hub_store_connections_limit", "Connections to the database at most.", count(figures.limit)},
            {"quorvel_hub_store_reconnects_total", "Connections to the database made again after it was lost.",
             static_cast<double>(figures.reconnects), Metrics::Reading::Kind::counter},
            {"quorvel_hub_store_conflicts_total",
             "Transactions the database undid (deadlock, serialization) and that ran again.",
             static_cast<double>(figures.conflicts), Metrics::Reading::Kind::counter},
        });
    }

    static void read(SoupServer*, SoupServerMessage* message, gpointer data) {
        auto* at = g_new(gint64, 1);
        *at = g_get_monotonic_time();
        g_object_set_data_full(G_OBJECT(message), startedKey, at, g_free);
        static_cast<Shard*>(data)->connections->requestRead(message);
    }

    // One log line and one count per request.
    void finish(SoupServerMessage* message, int status, const std::string& outcome) {
        auto* at = static_cast<gint64*>(g_object_get_data(G_OBJECT(message), startedKey));
        double seconds = at ? static_cast<double>(g_get_monotonic_time() - *at) / 1e6 : 0.0;
        GUri* uri = soup_server_message_get_uri(message);
        const char* method = soup_server_message_get_method(message);
        std::string path = uri ? g_uri_get_path(uri) : "-";
        metrics.record(Metrics::route(method ? method : "-", path), status, seconds);
        char duration[32];
        g_snprintf(duration, sizeof duration, "%.1f ms", seconds * 1000);
        log(client(message), std::string(method ? method : "-") + " " + path + " " + outcome + " " + duration);
    }
    static void finished(SoupServer*, SoupServerMessage* message, gpointer data) {
        auto* shard = static_cast<Shard*>(data);
        int status = static_cast<int>(soup_server_message_get_status(message));
        shard->state.finish(message, status, std::to_string(status));
        shard->connections->requestEnded(message);
    }
    // The client went away before its answer.
    static void aborted(SoupServer*, SoupServerMessage* message, gpointer data) {
        auto* shard = static_cast<Shard*>(data);
        shard->state.finish(message, 0, "aborted");
        shard->connections->requestEnded(message);
    }

    // Sets up a shard's HTTP server and connections in its own context.
    void addShard(GTlsCertificate* certificate) {
        auto shard = std::make_unique<Shard>(*this);
        Shard* made = shard.get();
        shards.push_back(std::move(shard));
        made->loop.within([&] {
            made->server = soup_server_new("server-header", "quorvel-hub", nullptr);
            soup_server_add_early_handler(made->server, nullptr, early, made, nullptr);
            soup_server_add_handler(made->server, nullptr, handle, made, nullptr);
            g_signal_connect(made->server, "request-read", G_CALLBACK(read), made);
            g_signal_connect(made->server, "request-finished", G_CALLBACK(finished), made);
            g_signal_connect(made->server, "request-aborted", G_CALLBACK(aborted), made);
            made->connections =
                std::make_unique<Connections>(made->server, certificate, listener, maxConnections / servingThreads,
                                              maxRunningHandshakes / servingThreads);
        });
    }
};

Server::Server(Service& service, Store& store, const TlsFiles& tls, const std::string& host, uint16_t port)
    : state_(std::make_unique<State>(service, store)) {
    // Set before the first TLS connection, when the TLS backend reads it.
    g_setenv("G_TLS_GNUTLS_PRIORITY", tlsPriority, TRUE);
    // A key hash takes 16 MiB at once. Past glibc's adaptive threshold such
    // blocks came from the heap and stayed with the process after a flood of
    // sign-ins; a fixed threshold maps each one and gives it back when freed.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_files(tls.certificate.c_str(), tls.key.c_str(), &error);
    if (!certificate) {
        std::string reason = error->message;
        g_error_free(error);
        throw std::runtime_error("сертификат TLS не читается: " + reason);
    }
    GSocketAddress* address = g_inet_socket_address_new_from_string(host.c_str(), port);
    if (!address) {
        g_object_unref(certificate);
        throw std::runtime_error("адрес «" + host + "» не IP-адрес");
    }
    try {
        state_->listener = Sockets::listen(address);
        for (size_t i = 0; i < servingThreads; ++i) state_->addShard(certificate);
    } catch (const std::runtime_error& failure) {
        g_object_unref(address);
        g_object_unref(certificate);
        throw std::runtime_error("не удалось слушать " + host + ":" + std::to_string(port) + ": " + failure.what());
    }
    g_object_unref(address);
    g_object_unref(certificate);
    std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    state_->url = "https://" + shown + ":" + std::to_string(Sockets::port(state_->listener));
    state_->requests = std::make_unique<WorkPool>(requestThreads, maxQueuedRequests);
    state_->signIns = std::make_unique<WorkPool>(concurrentKeyHashes, maxWaitingSignIns);
    for (auto& shard : state_->shards) shard->loop.start();
    // Caught from here on, so that a stop right after the address is printed
    // still ends the server cleanly.
    state_->loop = g_main_loop_new(nullptr, FALSE);
    auto quit = [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_CONTINUE;
    };
    state_->signals[0] = g_unix_signal_add(SIGINT, quit, state_->loop);
    state_->signals[1] = g_unix_signal_add(SIGTERM, quit, state_->loop);
}

Server::~Server() = default;

std::string Server::url() const { return state_->url; }

void Server::run() { g_main_loop_run(state_->loop); }

}  // namespace Hub
