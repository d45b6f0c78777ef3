#include "hub/Server.h"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hub/Limits.h"
#include "platform/MainQueue.h"

namespace Hub {
namespace {

const char* const startedKey = "quorvel-hub-started";

// Request threads fed from the main loop; a full queue is refused at once.
class RequestPool {
public:
    explicit RequestPool(size_t threads) {
        for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    ~RequestPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

    bool offer(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= maxQueuedRequests) return false;
            queue_.push_back(std::move(task));
        }
        ready_.notify_one();
        return true;
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

void respond(SoupServerMessage* message, const Reply& reply) {
    std::string body = reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    soup_server_message_set_status(message, static_cast<guint>(reply.status), nullptr);
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, body.data(), body.size());
}

Reply errorReply(int status, const char* message) { return Reply{status, nlohmann::json{{"error", message}}}; }

std::optional<std::string> header(SoupServerMessage* message, const char* name) {
    const char* value = soup_message_headers_get_one(soup_server_message_get_request_headers(message), name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

struct Server::State {
    Service& service;
    SoupServer* server = nullptr;
    std::string url;
    GMainLoop* loop = nullptr;
    guint signals[2] = {0, 0};
    std::unique_ptr<RequestPool> pool;

    explicit State(Service& service) : service(service) {}

    ~State() {
        // No request thread outlives the rest; the answers they handed back
        // are sent (or dropped with their connections) before the server goes.
        pool.reset();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (server) {
            soup_server_disconnect(server);
            g_object_unref(server);
        }
        for (guint source : signals) {
            if (source) g_source_remove(source);
        }
        if (loop) g_main_loop_unref(loop);
    }

    // Bodies past the limit, or of unknown length, are refused before they are read.
    static void early(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
        SoupEncoding encoding = soup_message_headers_get_encoding(headers);
        if (encoding == SOUP_ENCODING_CHUNKED) {
            respond(message, errorReply(411, "Нужен заголовок Content-Length"));
        } else if (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
                   soup_message_headers_get_content_length(headers) > static_cast<goffset>(maxBodySize)) {
            respond(message, errorReply(400, "Неверный запрос: тело больше 256 КБ"));
        }
    }

    static void handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
        auto* state = static_cast<State*>(data);
        if (soup_server_message_get_status(message) != 0) return;  // refused early
        GUri* uri = soup_server_message_get_uri(message);
        SoupMessageBody* body = soup_server_message_get_request_body(message);
        Request request;
        request.method = soup_server_message_get_method(message);
        request.path = g_uri_get_path(uri);
        if (const char* query = g_uri_get_query(uri)) request.query = query;
        request.authorization = header(message, "Authorization");
        if (body->length > static_cast<goffset>(maxBodySize)) {
            respond(message, errorReply(400, "Неверный запрос: тело больше 256 КБ"));
            return;
        }
        request.body.assign(body->data ? body->data : "", static_cast<size_t>(body->length));

        soup_server_message_pause(message);
        g_object_ref(message);
        bool taken = state->pool->offer([state, message, request = std::move(request)] {
            Reply reply;
            try {
                reply = state->service.handle(request);
            } catch (const std::exception& failure) {
                g_printerr("quorvel-hub: %s\n", failure.what());
                reply = errorReply(500, "Внутренняя ошибка сервера");
            }
            MainQueue::post([message, reply = std::move(reply)] {
                respond(message, reply);
                soup_server_message_unpause(message);
                g_object_unref(message);
            });
        });
        if (!taken) {
            respond(message, errorReply(503, "Сервер перегружен, попробуйте позже"));
            soup_server_message_unpause(message);
            g_object_unref(message);
        }
    }

    static void started(SoupServer*, SoupServerMessage* message, gpointer) {
        auto* at = g_new(gint64, 1);
        *at = g_get_monotonic_time();
        g_object_set_data_full(G_OBJECT(message), startedKey, at, g_free);
    }

    // Method, path without the query, status and time: never a header or a body.
    static void log(SoupServerMessage* message, const std::string& outcome) {
        auto* at = static_cast<gint64*>(g_object_get_data(G_OBJECT(message), startedKey));
        double milliseconds = at ? static_cast<double>(g_get_monotonic_time() - *at) / 1000.0 : 0.0;
        GUri* uri = soup_server_message_get_uri(message);
        const char* method = soup_server_message_get_method(message);
        g_printerr("%s %s %s %.1f ms\n", method ? method : "-", uri ? g_uri_get_path(uri) : "-", outcome.c_str(),
                   milliseconds);
    }
    static void finished(SoupServer*, SoupServerMessage* message, gpointer) {
        log(message, std::to_string(soup_server_message_get_status(message)));
    }
    // The client went away before its answer.
    static void aborted(SoupServer*, SoupServerMessage* message, gpointer) { log(message, "aborted"); }
};

Server::Server(Service& service, const TlsFiles& tls, const std::string& host, uint16_t port)
    : state_(std::make_unique<State>(service)) {
    // TLS 1.2 and 1.3 only, whatever the system's defaults still allow; set
    // before the first TLS connection, when the TLS backend reads it.
    g_setenv("G_TLS_GNUTLS_PRIORITY", "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", TRUE);
    GError* error = nullptr;
    GTlsCertificate* certificate =
        g_tls_certificate_new_from_files(tls.certificate.c_str(), tls.key.c_str(), &error);
    if (!certificate) {
        std::string reason = error->message;
        g_error_free(error);
        throw std::runtime_error("сертификат TLS не читается: " + reason);
    }
    state_->server = soup_server_new("tls-certificate", certificate, "server-header", "quorvel-hub", nullptr);
    g_object_unref(certificate);
    soup_server_add_early_handler(state_->server, nullptr, State::early, state_.get(), nullptr);
    soup_server_add_handler(state_->server, nullptr, State::handle, state_.get(), nullptr);
    g_signal_connect(state_->server, "request-started", G_CALLBACK(State::started), nullptr);
    g_signal_connect(state_->server, "request-finished", G_CALLBACK(State::finished), nullptr);
    g_signal_connect(state_->server, "request-aborted", G_CALLBACK(State::aborted), nullptr);

    GSocketAddress* address = g_inet_socket_address_new_from_string(host.c_str(), port);
    if (!address) throw std::runtime_error("адрес «" + host + "» не IP-адрес");
    gboolean listening = soup_server_listen(state_->server, address, SOUP_SERVER_LISTEN_HTTPS, &error);
    g_object_unref(address);
    if (!listening) {
        std::string reason = error->message;
        g_error_free(error);
        throw std::runtime_error("не удалось слушать " + host + ":" + std::to_string(port) + ": " + reason);
    }
    GSList* uris = soup_server_get_uris(state_->server);
    guint16 bound = uris ? static_cast<guint16>(g_uri_get_port(static_cast<GUri*>(uris->data))) : port;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    state_->url = "https://" + shown + ":" + std::to_string(bound);
    state_->pool = std::make_unique<RequestPool>(requestThreads);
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
