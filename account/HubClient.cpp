/*
 * Carries the hub's HTTP traffic over libcurl, with requests running on detached threads. perform
 * makes one blocking exchange. callNow turns that exchange into a JSON answer or a VaultError, and
 * call and the two sign-ins run it through background, which hands back a future. raw goes to
 * perform directly, because its callers want the status itself and not an exception. Each thread's
 * closure holds a shared_ptr to the client, so base_, pin_ and token_ outlive the request; no lock
 * guards token_, so it must be set before other threads use the client.
 */
#include "account/HubClient.h"

#include <dlfcn.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "account/AuthKey.h"
#include "account/VaultError.h"
#include "platform/Crypto.h"
#include "platform/Curl.h"
#include "platform/Owned.h"
#include "platform/Threads.h"
#include "platform/Unicode.h"

namespace {

// Bounds the whole transfer, connecting included, not each read: a body still arriving after 30
// seconds counts as no answer.
constexpr long timeLimitMs = 30000;

// Runs `work` on a detached thread of its own; its result or exception
// arrives through the future. A thread the system refuses is no connection.
template <typename T, typename Work>
std::future<T> background(Work work) {
    // Shared, because both the thread and the refused-start branch below may have to fulfil it. A
    // future from a promise, unlike one from std::async, does not block when it is dropped.
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    bool started = Threads::startDetached([promise, work = std::move(work)]() mutable {
        try {
            promise->set_value(work());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    // The work never ran, so the promise is still unset. Left that way, get() would throw
    // broken_promise instead of an error with words for the user.
    if (!started) promise->set_exception(std::make_exception_ptr(VaultError(HubClient::noConnection)));
    return future;
}

// libcurl may deliver the body in several pieces, cut anywhere, so it is parsed only after the
// transfer. Returning any count other than the one received would make libcurl abort.
size_t collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// The first i2d_X509 call only measures and the second writes. The second also advances the
// pointer it is given, hence the separate cursor. The empty string returned on failure can match
// no pin, since verifyPin is installed only for a non-empty one.
std::string leafFingerprint(X509* certificate) {
    int length = i2d_X509(certificate, nullptr);
    if (length <= 0) return {};
    Bytes der(static_cast<size_t>(length));
    unsigned char* cursor = der.data();
    i2d_X509(certificate, &cursor);
    auto digest = Crypto::sha256(der);
    return Crypto::hex(digest);
}

// Replaces OpenSSL's whole chain verification: the server's own certificate
// must carry the pinned digest, and then nothing else is checked.
int verifyPin(X509_STORE_CTX* store, void* pin) {
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf && leafFingerprint(leaf) == *static_cast<const std::string*>(pin)) return 1;
    // Returning 0 ends the handshake, so perform reports no answer and callers see noConnection.
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// libssl's one call needed here, from the copy libcurl brought in: linked,
// libssl would load at every start of every program, like libcurl itself.
using SetVerify = decltype(&SSL_CTX_set_cert_verify_callback);

SetVerify setVerify() {
    // A static local is initialised once even when several requests get here together, and a
    // failed lookup is remembered as well. The library is never closed, which keeps the function
    // pointer valid.
    static const SetVerify function = [] {
        // The major version comes from the OpenSSL headers used for the build: with major version
        // 3 the name is libssl.so.3.
        void* ssl = ::dlopen("libssl.so." OPENSSL_MSTR(OPENSSL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        return ssl ? reinterpret_cast<SetVerify>(::dlsym(ssl, "SSL_CTX_set_cert_verify_callback")) : nullptr;
    }();
    return function;
}

// Without the pin in place there is no connection at all.
CURLcode installPin(CURL*, void* sslContext, void* pin) {
    SetVerify set = setVerify();
    // Any result but CURLE_OK makes libcurl give up the connection.
    if (!set) return CURLE_SSL_CERTPROBLEM;
    set(static_cast<SSL_CTX*>(sslContext), verifyPin, pin);
    return CURLE_OK;
}

// Picks the text by status and path first, then the hub's own "error", then the bare number. The
// login path also begins with "/v1/auth", so it has to be compared first. A 403 outside
// registration leaves the switch and shows the hub's text; a 500 without one ends as "Сервер
// ответил 500".
std::string failureMessage(long status, const std::string& path, const Json& answer) {
    switch (status) {
    case 401:
        if (path == "/v1/auth/login") return "Неверный логин или пароль";
        if (path.starts_with("/v1/auth")) return "Код не подошёл или устарел";
        return "Нужно войти заново";
    case 403:
        if (path == "/v1/auth/register") return "Неверный ключ регистрации";
        break;
    case 409:
        return "Такой логин уже занят";
    case 429:
        return "Слишком много попыток, подождите несколько минут";
    }
    // An empty text would leave the user with a blank error.
    if (auto error = stringAt(answer, "error"); error && !error->empty()) return *error;
    return "Сервер ответил " + std::to_string(status);
}

// The sync store is matched by prefix, slash included, and logout exactly: "/v1/sync/x" passes,
// while "/v1/sync" and "/v1/logout/x" do not.
bool allowedRaw(const std::string& path) { return path.starts_with("/v1/sync/") || path == "/v1/logout"; }

}  // namespace

struct HubClient::Exchange {
    bool answered = false;  // false: no HTTP exchange took place
    long status = 0;
    std::string body;
};

// The constructor is private, which rules out std::make_shared. The shared_ptr is required,
// because requests call shared_from_this.
std::shared_ptr<HubClient> HubClient::make(std::string url, std::string fingerprint, std::string token) {
    return std::shared_ptr<HubClient>(new HubClient(std::move(url), std::move(fingerprint), std::move(token)));
}

// The pin is lower-cased once here because verifyPin compares it as text with lower-case hex.
HubClient::HubClient(std::string url, std::string fingerprint, std::string token)
    : base_(std::move(url)), pin_(Unicode::lowercase(fingerprint)), token_(std::move(token)) {}

bool HubClient::isBaseURL(std::string_view text) {
    Owned<CURLU, Curl::urlCleanup> url(Curl::urlNew());
    std::string owned(text);
    if (!url || Curl::urlSet(url.get(), CURLUPART_URL, owned.c_str()) != CURLUE_OK) return false;
    // Reused for both parts. Each string libcurl allocates passes to an Owned before the pointer
    // is overwritten.
    char* part = nullptr;
    if (Curl::urlGet(url.get(), CURLUPART_SCHEME, &part) != CURLUE_OK) return false;
    Owned<char, Curl::release> scheme(part);
    if (Curl::urlGet(url.get(), CURLUPART_HOST, &part) != CURLUE_OK) return false;
    Owned<char, Curl::release> host(part);
    std::string_view name(scheme.get());
    return (name == "https" || name == "http") && *host;
}

// Blocks until the exchange ends, so it belongs on a request's thread. Any HTTP status counts as
// answered, a 500 too; only a missing handle or a failed transfer gives the default Exchange. Each
// call has its own handle, so concurrent requests share no libcurl state here.
HubClient::Exchange HubClient::perform(const std::string& method, const std::string& path,
                                       const std::optional<std::string>& body) const {
    Owned<CURL, Curl::easyCleanup> handle(Curl::easyInit());
    if (!handle) return {};
    CURL* easy = handle.get();
    std::string url = base_ + path;
    Curl::setOption(easy, CURLOPT_URL, url.c_str());
    Curl::setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which does not work in a program with several
    // threads.
    Curl::setOption(easy, CURLOPT_NOSIGNAL, 1L);
    Curl::setOption(easy, CURLOPT_TIMEOUT_MS, timeLimitMs);
    // A resumed TLS session would skip the certificate check below.
    Curl::setOption(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (!pin_.empty()) {
        // The pin stands in for the CA chain and the host name.
        Curl::setOption(easy, CURLOPT_SSL_VERIFYHOST, 0L);
        Curl::setOption(easy, CURLOPT_SSL_CTX_FUNCTION, static_cast<curl_ssl_ctx_callback>(installPin));
        // Passed by address: pin_ must stay in place until the transfer ends, which the caller's
        // hold on the client ensures.
        Curl::setOption(easy, CURLOPT_SSL_CTX_DATA, static_cast<const void*>(&pin_));
    }

    curl_slist* headers = nullptr;
    auto addHeader = [&headers](const std::string& line) { headers = Curl::listAppend(headers, line.c_str()); };
    if (!token_.empty()) addHeader("Authorization: Bearer " + token_);
    if (body) addHeader("Content-Type: application/json");
    else if (method != "GET") addHeader("Content-Type:");  // no form type for an empty POST
    // A header without a value removes libcurl's own: otherwise a larger POST could send "Expect:
    // 100-continue" and wait for the reply before its body.
    addHeader("Expect:");
    // libcurl keeps the pointer and does not copy the list, so the list must live until
    // easyPerform returns.
    Owned<curl_slist, Curl::listFree> headerList(headers);
    Curl::setOption(easy, CURLOPT_HTTPHEADER, static_cast<const void*>(headers));

    if (method == "GET") {
        Curl::setOption(easy, CURLOPT_HTTPGET, 1L);
    } else {
        // Always a counted body, empty when there is none: some servers
        // refuse a POST without a length.
        const std::string& content = body ? *body : std::string();
        // The size has to be set before the copy is made; without it libcurl would measure the
        // body up to its first zero byte.
        Curl::setOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
        Curl::setOption(easy, CURLOPT_COPYPOSTFIELDS, content.c_str());
        // Replaces only the verb. The request is still built as a POST, so a PUT or DELETE carries
        // the same counted body.
        Curl::setOption(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    Exchange exchange;
    Curl::setOption(easy, CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(collect));
    Curl::setOption(easy, CURLOPT_WRITEDATA, static_cast<const void*>(&exchange.body));
    // A transfer that breaks off halfway also lands here, and its partial body is dropped.
    if (Curl::easyPerform(easy) != CURLE_OK) return {};
    exchange.answered = true;
    Curl::responseCode(easy, &exchange.status);
    return exchange;
}

Json HubClient::callNow(const std::string& method, const std::string& path,
                        const std::optional<std::string>& body) const {
    Exchange exchange = perform(method, path, body);
    if (!exchange.answered) throw VaultError(noConnection);
    // Read before the status is judged, since failureMessage may need the hub's text from it.
    Json answer = object(ByteView(reinterpret_cast<const uint8_t*>(exchange.body.data()), exchange.body.size()));
    if (exchange.status >= 200 && exchange.status <= 299) return answer;
    throw VaultError(failureMessage(exchange.status, path, answer));
}

// The body is encoded on the caller's thread, but an encoding error still arrives through the
// future, so callers handle failures in one place.
std::future<Json> HubClient::call(std::string method, std::string path, std::optional<Json> body) {
    std::optional<std::string> text;
    try {
        if (body) text = body->dump();
    } catch (...) {
        std::promise<Json> failed;
        failed.set_exception(std::current_exception());
        return failed.get_future();
    }
    return background<Json>([self = shared_from_this(), method = std::move(method), path = std::move(path),
                             text = std::move(text)] { return self->callNow(method, path, text); });
}

// A refused path and a thread that could not start call done on the caller's thread, before raw
// returns; otherwise it runs on the request's thread.
void HubClient::raw(std::string method, std::string path, std::optional<Json> body, Completion done) {
    if (!allowedRaw(path)) {
        if (done) done({400, Json{{"error", "not allowed"}}});
        return;
    }
    std::optional<std::string> text;
    if (body) {
        Bytes encoded = json(*body);  // empty when it cannot be encoded
        text = std::string(encoded.begin(), encoded.end());
    }
    // done is copied into the closure, not moved, because the refused-start branch below still
    // needs it.
    bool started = Threads::startDetached(
        [self = shared_from_this(), method = std::move(method), path = std::move(path), text = std::move(text), done] {
            Exchange exchange = self->perform(method, path, text);
            Response response;
            if (!exchange.answered) {
                response = {0, Json{{"error", noConnection}}};
            } else {
                // The status survives an unreadable body: an HTML page sent with 502 becomes
                // status 502 and an empty object.
                Json parsed = Json::parse(exchange.body, nullptr, false);
                response = {exchange.status, parsed.is_discarded() ? Json::object() : std::move(parsed)};
            }
            if (done) done(std::move(response));
        });
    if (!started && done) done({0, Json{{"error", noConnection}}});
}

std::future<HubClient::Response> HubClient::raw(std::string method, std::string path, std::optional<Json> body) {
    // std::function needs a copyable callable and a promise is not one, so the callback holds it
    // through a shared_ptr.
    auto promise = std::make_shared<std::promise<Response>>();
    auto future = promise->get_future();
    raw(std::move(method), std::move(path), std::move(body),
        [promise](Response response) { promise->set_value(std::move(response)); });
    return future;
}

// Already on the thread signInLater started, so it uses callNow; call would start a second one.
HubClient::SignedIn HubClient::signIn(const std::string& path, Json body) const {
    Json answer = callNow("POST", path, body.dump());
    return {stringAt(answer, "token").value_or(""), stringAt(answer, "email").value_or("")};
}

std::future<HubClient::SignedIn> HubClient::signInLater(std::string path, std::string login, std::string password,
                                                        Json body) {
    // The key derivation is slow, so it runs on the request's thread too.
    return background<SignedIn>([self = shared_from_this(), path = std::move(path), login = std::move(login),
                                 password = std::move(password), body = std::move(body)]() mutable {
        // One spelling serves both as the login sent and as the key's salt, so "Ivan" and "ivan"
        // give the same key.
        std::string lowered = Unicode::lowercase(login);
        body["login"] = lowered;
        body["password"] = Crypto::authKey(lowered, password);
        Crypto::wipe(password);
        return self->signIn(path, std::move(body));
    });
}

std::future<HubClient::SignedIn> HubClient::registerAccount(std::string login, std::string password, std::string invite,
                                                            std::string device) {
    return signInLater("/v1/auth/register", std::move(login), std::move(password),
                       Json{{"invite", std::move(invite)}, {"device", std::move(device)}});
}

std::future<HubClient::SignedIn> HubClient::login(std::string login, std::string password, std::string device) {
    return signInLater("/v1/auth/login", std::move(login), std::move(password), Json{{"device", std::move(device)}});
}
