#include "engine/Admission.h"

std::shared_ptr<Admission::Ticket> Admission::admit(const std::shared_ptr<Admission>& self, const std::string& address) {
    {
        std::lock_guard guard(self->mutex_);
        std::size_t& fromThere = self->perAddress_[address];
        if (self->total_ >= maxConnections || fromThere >= maxPerAddress) {
            if (fromThere == 0) self->perAddress_.erase(address);
            return nullptr;
        }
        ++self->total_;
        ++fromThere;
    }
    return std::make_shared<Ticket>(self, address);
}

std::size_t Admission::served() const {
    std::lock_guard guard(mutex_);
    return total_;
}

void Admission::leave(const std::string& address) {
    std::lock_guard guard(mutex_);
    --total_;
    if (auto found = perAddress_.find(address); found != perAddress_.end() && --found->second == 0)
        perAddress_.erase(found);
}
