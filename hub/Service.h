#pragma once
// The hub's API, apart from HTTP: one request in, one status and JSON body
// out. Runs on the request threads; everything it keeps goes through the Store.
//
//   POST   /v1/auth/register          {"login","password","invite","device"}
//   POST   /v1/auth/login             {"login","password","device"}
//   POST   /v1/logout                 (bearer token)
//   PUT    /v1/sync/{collection}/{id} {"updated","blob"}
//   DELETE /v1/sync/{collection}/{id}
//   GET    /v1/sync/{collection}?since=N&limit=M
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/PostgresPut.h"
#include "hub/Store.h"

namespace Hub {

struct Request {
    std::string method;
    std::string path;   // as sent, without the query
    std::string query;  // without the "?"
    std::optional<std::string> authorization;
    std::string body;
    std::string client;  // the client's IP address, as text
};

struct Reply {
    Reply(int status = 200, nlohmann::json body = nlohmann::json::object()) : status(status), body(std::move(body)) {}

    int status;
    nlohmann::json body;
    // For 503: when the client may try again (the "Retry-After" header).
    std::optional<std::chrono::seconds> retryAfter;
};

class Service {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit Service(Store& store, Clock clock = std::chrono::system_clock::now);

    Reply handle(const Request& request);
    // Sign-in and registration: each computes a key hash, slow and memory-hard.
    static bool hashesKey(const Request& request);
    // New one-time invitation codes, already stored.
    std::vector<std::string> invite(int count);

    // A login as the client sends it: without spaces and tabs around it, in
    // lower case.
    static std::string normalLogin(const std::string& login);

private:
    Reply route(const Request& request);
    Reply registerAccount(const nlohmann::json& body);
    Reply login(const nlohmann::json& body, const std::string& address);
    void sweepAttempts(int64_t time);
    Reply logout(const std::string& token);
    Reply put(const std::string& token, const std::string& collection, const std::string& id,
              const nlohmann::json& body);
    Reply remove(const std::string& token, const std::string& collection, const std::string& id);
    Reply list(const std::string& token, const std::string& collection, const std::string& query);
    int64_t now() const;

    Store& store_;
    std::unique_ptr<PostgresPuts> postgresPuts_;  // on PostgreSQL
    Clock clock_;
    std::atomic<int64_t> lastSweep_{0};
};

}  // namespace Hub
