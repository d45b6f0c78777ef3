/*
 * A small HTTPS server on loopback that lets tests see what a client really sends. The constructor
 * makes a self-signed certificate, a listening socket and a wake pipe, and only then starts the
 * thread running serve(), which handles one connection at a time with one request on each. The
 * handler and the recorded requests are shared with the test's thread under mutex_. A request is
 * recorded before its handler runs, so a client that has its answer can count on finding the
 * request in requests().
 */
#include "TestHub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/Crypto.h"
#include "platform/Owned.h"

namespace {

using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using CertificatePtr = Owned<X509, X509_free>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test hub: ") + what);
}

struct Certificate {
    KeyPtr key;
    CertificatePtr x509;
};

// Makes a new key on each call, so two certificates have different fingerprints even though their
// names and serial numbers are equal.
Certificate selfSigned() {
    Certificate made{KeyPtr(EVP_EC_gen("P-256")), CertificatePtr(X509_new())};
    require(made.key && made.x509, "key");
    X509* x509 = made.x509.get();
    // The field counts from zero: 2 means X.509 version 3.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    // Valid from an hour ago until a day from now, which leaves room for small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
    X509_set_pubkey(x509, made.key.get());
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, as self-signing requires. The signature covers all
    // these fields, so it has to come last.
    X509_set_issuer_name(x509, name);
    require(X509_sign(x509, made.key.get(), EVP_sha256()) > 0, "sign");
    return made;
}

std::string fingerprintOf(X509* certificate) {
    // The first call, without a buffer, only returns the length. The second writes the DER bytes
    // and moves the pointer it is given, hence the separate cursor.
    int length = i2d_X509(certificate, nullptr);
    std::vector<uint8_t> der(static_cast<size_t>(length));
    unsigned char* cursor = der.data();
    i2d_X509(certificate, &cursor);
    return Crypto::hex(Crypto::sha256(der));
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 409:
        return "Conflict";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

}  // namespace

std::string TestHub::Request::line() const { return head.substr(0, head.find("\r\n")); }

// Starts at the first line break and so skips the request line. The name is compared without
// regard to case and together with its colon, so a longer name with the same beginning does not
// match. The first match wins: "Content-Length: 12" gives "12", and a value of spaces alone gives
// an empty string.
std::optional<std::string> TestHub::Request::header(const std::string& name) const {
    std::string wanted = lower(name) + ":";
    size_t start = head.find("\r\n");
    while (start != std::string::npos && start + 2 < head.size()) {
        size_t end = head.find("\r\n", start + 2);
        std::string field = head.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
        if (lower(field.substr(0, wanted.size())) == wanted) {
            std::string value = field.substr(wanted.size());
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
        start = end;
    }
    return std::nullopt;
}

TestHub::TestHub(Handler handler) : handler_(std::move(handler)) {
    Certificate certificate = selfSigned();
    fingerprint_ = fingerprintOf(certificate.x509.get());
    context_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    // The context takes its own references to the certificate and key, so the local ones may be
    // freed when the constructor ends.
    require(context_ && SSL_CTX_use_certificate(context_.get(), certificate.x509.get()) == 1 &&
                SSL_CTX_use_PrivateKey(context_.get(), certificate.key.get()) == 1,
            "context");

    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one; getsockname then writes it back into
    // address for url().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    require(listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                listen(listener_, 16) == 0 &&
                getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
            "listen");
    port_ = ntohs(address.sin_port);
    require(pipe2(wake_, O_CLOEXEC) == 0, "pipe");
    // Comes last, because serve() uses the context, the listener and the pipe at once.
    thread_ = std::thread([this] { serve(); });
}

TestHub::~TestHub() {
    (void)!write(wake_[1], "x", 1);
    // The descriptors may be closed only after the thread has ended, since it polls them. A
    // handler that still blocks holds up the destructor here.
    thread_.join();
    for (int fd : {listener_, wake_[0], wake_[1]}) close(fd);
}

// Takes effect from the next request recorded; one already being answered goes on with its own
// copy of the old handler.
void TestHub::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::string TestHub::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string TestHub::fingerprint() const { return fingerprint_; }

std::string TestHub::otherFingerprint() { return fingerprintOf(selfSigned().x509.get()); }

std::vector<TestHub::Request> TestHub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Returns false if the time runs out first. Requests that arrived before the call count too.
bool TestHub::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void TestHub::serve() {
    for (;;) {
        pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) continue;
        // Looked at before the listener, so shutting down wins over a connection that is still
        // waiting.
        if (waits[1].revents) return;
        int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // A client that goes silent makes a read fail after five seconds, instead of holding up
        // the only thread for good.
        timeval limit{5, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        answer(connection);
        close(connection);
    }
}

void TestHub::answer(int connection) {
    Owned<SSL, SSL_free> ssl(SSL_new(context_.get()));
    SSL_set_fd(ssl.get(), connection);
    if (SSL_accept(ssl.get()) != 1) return;  // a client that refused our certificate

    std::string received;
    char buffer[4096];
    size_t headEnd;
    // The blank line may arrive split over two reads, so the whole text is searched again after
    // each one.
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
        int got = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (got <= 0) return;
        received.append(buffer, static_cast<size_t>(got));
    }
    // The head keeps its last line break, so each field ends in one. Whatever was read beyond the
    // blank line is already the start of the body.
    Request request{received.substr(0, headEnd + 2), received.substr(headEnd + 4)};
    size_t expected = std::stoul(request.header("Content-Length").value_or("0"));
    while (request.body.size() < expected) {
        int got = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (got <= 0) return;
        request.body.append(buffer, static_cast<size_t>(got));
    }

    // The handler is copied under the lock but called outside it, so it may block or use the hub's
    // own methods without a deadlock.
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
    }
    arrived_.notify_all();
    Reply reply = handler ? handler(request) : Reply{};
    // The length counts bytes, not letters, as HTTP requires for Cyrillic text.
    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                           "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                           "\r\nConnection: close\r\n\r\n" + reply.body;
    SSL_write(ssl.get(), response.data(), static_cast<int>(response.size()));
    SSL_shutdown(ssl.get());
}
