#pragma once
// Which incoming connections are served: each holds a thread and a socket
// until it ends, so anyone on the network could otherwise take them all.
// When places run short, the connection that has done least makes room: one
// still in its handshake, the oldest such from the address holding most,
// never from an address whose device proved itself for a newcomer that did
// not. Connections that finished their handshake are never pushed out, so
// connections that never finish cannot starve them. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "wire/ByteStream.h"

class Admission {
public:
    // Connections served at once.
    static constexpr std::size_t maxConnections = 64;
    // Connections from one address still in their handshake: a device needs
    // one or two; a newcomer beyond this makes the address's oldest go.
    static constexpr std::size_t maxPerAddress = 8;

    // Held by a served connection; its place is free again when it goes.
    class Ticket {
    public:
        // Made by admit() only.
        Ticket(std::shared_ptr<Admission> owner, std::string address, std::weak_ptr<ByteStream> stream)
            : owner_(std::move(owner)), address_(std::move(address)), stream_(std::move(stream)) {}
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        // The handshake is over and the connection said what it wants: from
        // now on it is never pushed out to make room.
        void spoke();

    private:
        friend class Admission;
        std::shared_ptr<Admission> owner_;
        std::string address_;
        std::weak_ptr<ByteStream> stream_;
        bool spoke_ = false;   // guarded by the owner's mutex
        bool counted_ = true;  // false once pushed out: its place went to another
    };

    // A ticket when there is room for a connection from `address` (all
    // Bluetooth connections share the address "bluetooth"), made if need be
    // by closing the connection that has done least; null otherwise.
    static std::shared_ptr<Ticket> admit(const std::shared_ptr<Admission>& self, const std::string& address,
                                         const StreamPtr& stream);
    // Closes every connection it holds a place for: the program is ending,
    // and a thread waiting on a quiet peer would otherwise outlive it.
    void closeAll();
    // The addresses at which devices proved who they are.
    void setProven(std::set<std::string> addresses);
    std::size_t served() const;

private:
    // The ticket to push out for a newcomer from `address`, or null. Under the mutex.
    Ticket* yielding(const std::string& address) const;
    Ticket* oldestUnspoken(const std::string& address) const;
    void leave(Ticket* ticket);

    mutable std::mutex mutex_;
    std::list<Ticket*> tickets_;  // counted ones, oldest first
    std::set<std::string> proven_;
};
