#pragma once
// The Engine's own beat on the main loop: the tick that ages peers and
// probes again, counted so that slower rhythms run every so many ticks, and
// the coalescing of "the state changed" into one call per interval.
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "engine/Limits.h"
#include "platform/MainQueue.h"

class Rhythm {
public:
    Rhythm() = default;
    // Stops the tick.
    ~Rhythm();
    Rhythm(const Rhythm&) = delete;
    Rhythm& operator=(const Rhythm&) = delete;

    // Calls `tick` every `Limits::tick` from now on. Main thread, once.
    void start(std::function<void()> tick);
    // Counts one tick, at its start.
    void beat() { ++ticks_; }
    // Whether a rhythm of `every` (a whole number of ticks) falls on this
    // tick; `at` shifts it by as many ticks, to keep rhythms apart.
    bool falls(std::chrono::milliseconds every, std::int64_t at = 0) const {
        return ticks_ % (every / Limits::tick) == at;
    }

    // True when no update waits yet: the caller then schedules one and calls
    // updated() when it runs.
    bool queueUpdate() { return !std::exchange(queued_, true); }
    void updated() { queued_ = false; }

private:
    MainQueue::TimerId timer_ = 0;
    std::int64_t ticks_ = 0;
    bool queued_ = false;
};
