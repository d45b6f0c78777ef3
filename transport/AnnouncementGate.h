#pragma once
// What of the datagrams heard on the discovery port reaches the Engine. A
// device announces every 1.5 s; anyone on the network could send thousands a
// second, and each one that passed would cost the main thread work and
// memory. One announcement per sender address per `perAddress` passes, and
// at most `perSecond` in all.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

class AnnouncementGate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds perAddress{500};
    static constexpr std::size_t perSecond = 200;
    // Addresses remembered at once; a flood of made-up addresses only makes
    // the gate forget earlier ones, never grow.
    static constexpr std::size_t maxAddresses = 4096;

    // Whether an announcement from `address` (an IPv4 address) at `now` passes.
    bool pass(std::uint32_t address, Clock::time_point now);

private:
    std::unordered_map<std::uint32_t, Clock::time_point> last_;
    Clock::time_point second_{};
    std::size_t passedThisSecond_ = 0;
};
