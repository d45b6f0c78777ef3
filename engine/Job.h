#pragma once
// One transfer as the page sees it, outgoing or incoming.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/States.h"
#include "transfer/CancelFlag.h"
#include "transfer/Model.h"
#include "wire/Json.h"

class Job {
public:
    using Clock = std::chrono::steady_clock;
    // Paths of received files the dictionary keeps: enough to open or show
    // them, while the state and the history stay small however many files
    // a batch carried ("count" still says how many).
    static constexpr std::size_t savedKept = 10;
    // A send of at most this many chosen items can be sent again from
    // history; the paths of a larger one are not kept.
    static constexpr std::size_t sourcesKept = 100;

    explicit Job(Direction direction);

    const std::string id;
    const Direction direction;
    bool incoming() const { return direction == Direction::incoming; }
    std::string peer;
    std::string peerId;
    std::string title;
    std::string first;                           // the first file's name, which names the batch in history
    std::vector<std::filesystem::path> sources;  // outgoing: the chosen items, to send again
    std::vector<std::string> chosen;             // outgoing from the selection: let go of once delivered
    std::int64_t count = 0;
    std::int64_t total = 0;
    std::int64_t done = 0;
    double speed = 0;  // smoothed bytes per second; 0 without an estimate
    JobStatus status = JobStatus::waiting;
    JobPhase phase = JobPhase::connecting;  // what a waiting send waits for
    std::int64_t resumedFrom = 0;           // bytes the receiver held when it accepted again
    // A running job whose bytes stopped moving: the other side went quiet.
    bool stalled = false;
    std::string error;
    std::string code;
    Link link = Link::wifi;
    std::vector<Saved> saved;
    std::optional<std::string> message;
    std::chrono::system_clock::time_point date = std::chrono::system_clock::now();
    std::string batch;
    // Incoming: what was offered. The names of its part files, which no
    // sweep removes while the batch runs or waits for its sender, are worked
    // out from it when a sweep comes, not for every offer on the thread its
    // connection waits for.
    Offer offered;
    bool refused = false;  // incoming: an offer refused without the user's answer
    const std::shared_ptr<CancelFlag> flag = std::make_shared<CancelFlag>();
    std::shared_ptr<CancelFlag> flagNow;  // incoming: the connection carrying the batch now

    struct Mark {
        Clock::time_point time;
        std::int64_t done = 0;
        bool started = false;
    } mark;
    Clock::time_point moved = Clock::now();  // the last time bytes moved or the phase changed

    // How long a running job's bytes may stand still before it shows that the
    // other side went quiet.
    static constexpr std::chrono::seconds quietLimit{3};

    // Records progress; the speed is resampled at most every 0.4 s.
    void move(std::int64_t to, Clock::time_point now = Clock::now());
    // Forgets the speed estimate (a new connection starts its own).
    void resetSpeed(Clock::time_point now = Clock::now());
    // Marks a running job whose bytes stood still for quietLimit; true when
    // that changed what the page shows.
    bool checkQuiet(Clock::time_point now = Clock::now());

    // The dictionary the page shows and the history keeps.
    Json snapshot() const;
    // The job as a program shows it.
    JobView view() const;
};
