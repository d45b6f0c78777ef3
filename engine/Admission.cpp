/*
 * Keeps a list of the connections being served and decides, when a new one arrives, whether it
 * gets a place and which one loses its own. `admit` picks a victim under the mutex, takes it off
 * the list and closes its stream after unlocking; a ticket's destructor gives the place back
 * through `leave`. The list holds bare pointers, valid under the mutex because a counted ticket
 * removes itself before its memory goes.
 */
#include "engine/Admission.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "engine/Fairness.h"

Admission::Ticket::~Ticket() { owner_->leave(this); }

void Admission::Ticket::spoke() {
    std::lock_guard guard(owner_->mutex_);
    spoke_ = true;
}

std::shared_ptr<Admission::Ticket> Admission::admit(const std::shared_ptr<Admission>& self, const std::string& address,
                                                    const StreamPtr& stream) {
    auto ticket = std::make_shared<Ticket>(self, address, stream);
    StreamPtr pushedOut;
    {
        std::lock_guard guard(self->mutex_);
        Ticket* victim = nullptr;
        std::size_t fromThere = 0;
        for (const Ticket* held : self->tickets_) fromThere += held->address_ == address && !held->spoke_ ? 1 : 0;
        if (fromThere >= maxPerAddress) {
            // With eight unspoken connections held and a ninth arriving, the oldest of the eight
            // goes, so the total does not grow and needs no check.
            victim = self->oldestUnspoken(address);
        } else if (self->tickets_.size() >= maxConnections) {
            victim = self->yielding(address);
            if (!victim) {
                // The refused ticket never entered the list. It is destroyed on return, after the
                // guard has let go of the mutex that `leave` takes again.
                ticket->counted_ = false;
                return nullptr;
            }
        }
        if (victim) {
            // The place passes on now, so the ticket's later `leave` must find nothing to remove.
            victim->counted_ = false;
            self->tickets_.remove(victim);
            pushedOut = victim->stream_.lock();
        }
        self->tickets_.push_back(ticket.get());
    }
    if (pushedOut) pushedOut->close();
    return ticket;
}

Admission::Ticket* Admission::oldestUnspoken(const std::string& address) const {
    for (Ticket* held : tickets_)
        if (held->address_ == address && !held->spoke_) return held;
    return nullptr;
}

Admission::Ticket* Admission::yielding(const std::string& address) const {
    const bool newcomerProven = proven_.contains(address);
    // Addresses that could make room, with all the connections they hold.
    std::map<std::string, std::size_t> held;
    std::size_t own = 0;
    for (const Ticket* ticket : tickets_) own += ticket->address_ == address ? 1 : 0;
    for (const Ticket* ticket : tickets_) {
        if (ticket->spoke_ || proven_.contains(ticket->address_)) continue;
        // Zero only marks the address as able to give; the next pass counts its connections,
        // finished handshakes included. Two unspoken and three spoken make 5.
        held[ticket->address_] = 0;
    }
    for (const Ticket* ticket : tickets_)
        if (auto found = held.find(ticket->address_); found != held.end()) ++found->second;
    if (held.empty()) return nullptr;
    if (newcomerProven) {
        // A proven device's connection is let in at the cost of the unproven
        // address holding most, whatever it holds.
        auto most = std::max_element(held.begin(), held.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        return oldestUnspoken(most->first);
    }
    // The newcomer takes part with what it holds already, perhaps 0; if it is the one named to
    // yield, it is refused.
    held[address] = own;
    std::optional<std::string> from = Fairness::yielding(held, address);
    if (!from || *from == address) return nullptr;
    return oldestUnspoken(*from);
}

void Admission::closeAll() {
    std::vector<StreamPtr> open;
    {
        std::lock_guard guard(mutex_);
        for (const Ticket* ticket : tickets_)
            if (StreamPtr stream = ticket->stream_.lock()) open.push_back(std::move(stream));
    }
    // Outside the lock: a closing connection's thread leaves and takes it.
    for (const StreamPtr& stream : open) stream->close();
}

void Admission::setProven(std::set<std::string> addresses) {
    std::lock_guard guard(mutex_);
    proven_ = std::move(addresses);
}

std::size_t Admission::served() const {
    std::lock_guard guard(mutex_);
    return tickets_.size();
}

void Admission::leave(Ticket* ticket) {
    std::lock_guard guard(mutex_);
    if (ticket->counted_) tickets_.remove(ticket);
}
