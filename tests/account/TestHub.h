#pragma once
// A real HTTPS server on 127.0.0.1 with a self-signed certificate made on
// the spot, standing in for the hub: it records every request byte for byte
// and answers each through a handler the test sets.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

class TestHub {
public:
    struct Request {
        std::string head;  // request line and headers, up to the blank line
        std::string body;
        std::string line() const;  // the request line alone
        // The value of a header, its name compared case-insensitively.
        std::optional<std::string> header(const std::string& name) const;
    };
    struct Reply {
        int status = 200;
        std::string body = "{}";
    };
    using Handler = std::function<Reply(const Request&)>;

    explicit TestHub(Handler handler = {});
    ~TestHub();
    TestHub(const TestHub&) = delete;
    TestHub& operator=(const TestHub&) = delete;

    void setHandler(Handler handler);
    std::string url() const;          // https://127.0.0.1:<port>
    std::string fingerprint() const;  // lower-case hex SHA-256 of the certificate's DER
    std::vector<Request> requests() const;
    // Waits until at least `count` requests have arrived.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The fingerprint of another certificate, for a pin that must not match.
    static std::string otherFingerprint();

private:
    void serve();
    void answer(int connection);

    std::shared_ptr<SSL_CTX> context_;
    std::string fingerprint_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    Handler handler_;
    std::vector<Request> requests_;
    std::thread thread_;
};
