#pragma once
// Keeps the computer from sleeping while transfers run, through logind's
// Inhibit lock on the system bus. Holding one is best effort: where no logind
// answers, nothing happens and nothing is reported.
#include <chrono>
#include <memory>
#include <string>

class KeepAwake {
public:
    // Asks for the lock once `after` has passed (at once without it); the
    // answer arrives on the main loop. Main thread.
    explicit KeepAwake(const std::string& reason, std::chrono::milliseconds after = {});
    // Releases the lock (or drops it as soon as a late answer arrives); one
    // not asked for yet never is.
    ~KeepAwake();
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    // Whether logind has granted the lock so far.
    bool held() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};
