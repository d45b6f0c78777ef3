#pragma once
// Which incoming connections are served: each holds a thread and a socket
// until it ends, so anyone on the network could otherwise take them all. The
// rest are refused at accept, before a byte is read. Thread-safe.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class Admission {
public:
    // Connections served at once, and from one remote address.
    static constexpr std::size_t maxConnections = 64;
    static constexpr std::size_t maxPerAddress = 8;

    // Held by a served connection; its place is free again when it goes.
    class Ticket {
    public:
        Ticket(std::shared_ptr<Admission> owner, std::string address)
            : owner_(std::move(owner)), address_(std::move(address)) {}
        ~Ticket() { owner_->leave(address_); }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

    private:
        std::shared_ptr<Admission> owner_;
        std::string address_;
    };

    // A ticket when there is room for one more connection from `address`
    // (all Bluetooth connections share the address "bluetooth"); null otherwise.
    static std::shared_ptr<Ticket> admit(const std::shared_ptr<Admission>& self, const std::string& address);
    std::size_t served() const;

private:
    void leave(const std::string& address);

    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    std::map<std::string, std::size_t> perAddress_;
};
