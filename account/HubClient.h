#pragma once
// The only way Quorvel talks to the hub: JSON over HTTPS against a base URL,
// with the account's bearer token and, when configured, a pinned server
// certificate. Every request runs on a thread of its own; results come back
// as futures, or through a callback on that thread for callers that post
// them on to their own queue.
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wire/Json.h"

class HubClient : public std::enable_shared_from_this<HubClient> {
public:
    // What `raw` saw: the HTTP status (0 without a response) and the body's
    // JSON value (an empty object when it does not parse).
    struct Response {
        long status = 0;
        Json value;
    };
    // A signed-in account as the hub reports it.
    struct SignedIn {
        std::string token;
        std::string email;
    };
    using Completion = std::function<void(Response)>;

    // What a request that never reached the hub reports, and a sign-in that
    // could not even start.
    static inline const std::string noConnection = "Нет связи с сервером";

    // `fingerprint` is the hex SHA-256 of the hub certificate's DER form, in
    // either case; empty means ordinary verification against the system's
    // CA store. Always held by a shared_ptr: requests in flight keep it.
    static std::shared_ptr<HubClient> make(std::string url, std::string fingerprint, std::string token);

    // Whether `text` can serve as a hub base URL: absolute http(s) with a host.
    static bool isBaseURL(std::string_view text);

    const std::string& base() const { return base_; }
    const std::string& pin() const { return pin_; }
    const std::string& token() const { return token_; }
    // Only before the client is shared with other threads (a fresh sign-in).
    void setToken(std::string token) { token_ = std::move(token); }

    // The response object for a 2xx status; otherwise the future throws
    // VaultError with the message for that status, or the JSON encoding
    // error of `body` (then nothing is sent).
    std::future<Json> call(std::string method, std::string path, std::optional<Json> body = std::nullopt);
    // Never fails: paths outside the sync store and logout are refused with
    // status 400 without sending anything; no connection gives status 0.
    std::future<Response> raw(std::string method, std::string path, std::optional<Json> body = std::nullopt);
    // The same; `done` runs on the request's own thread.
    void raw(std::string method, std::string path, std::optional<Json> body, Completion done);

    // The hub sees the login lower-cased and the derived key, never the password.
    std::future<SignedIn> registerAccount(std::string login, std::string password, std::string invite,
                                          std::string device);
    std::future<SignedIn> login(std::string login, std::string password, std::string device);

private:
    struct Exchange;

    HubClient(std::string url, std::string fingerprint, std::string token);

    Exchange perform(const std::string& method, const std::string& path, const std::optional<std::string>& body) const;
    Json callNow(const std::string& method, const std::string& path, const std::optional<std::string>& body) const;
    SignedIn signIn(const std::string& path, Json body) const;
    std::future<SignedIn> signInLater(std::string path, std::string login, std::string password, Json body);

    const std::string base_;
    const std::string pin_;
    std::string token_;
};
