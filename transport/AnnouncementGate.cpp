/*
 * Holds announcements to a total per second and a pause per address, both counted from those that
 * passed.
 */
#include "transport/AnnouncementGate.h"

bool AnnouncementGate::pass(std::uint32_t address, Clock::time_point now) {
    if (now - second_ >= std::chrono::seconds(1)) {
        second_ = now;
        passedThisSecond_ = 0;
    }
    if (passedThisSecond_ >= perSecond) return false;
    auto found = last_.find(address);
    if (found != last_.end() && now - found->second < perAddress) return false;
    if (found == last_.end() && last_.size() >= maxAddresses) {
        // Entries this old no longer hold anything back, so dropping them changes no answer.
        std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= perAddress; });
        if (last_.size() >= maxAddresses) last_.clear();
    }
    last_[address] = now;
    ++passedThisSecond_;
    return true;
}
