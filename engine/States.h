#pragma once
// The states the Engine keeps, as types. Inside they are enums; only the
// state the page draws (and the history it keeps) spells them as words, and
// the views below read those words back in one place for the programs that
// show a job or a history entry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/Json.h"

// How a job stands.
enum class JobStatus { waiting, active, done, error, cancelled };
// What a waiting send waits for: the connection, the other side's answer
// (asking), a new connection after the link broke (reconnecting); then sending.
enum class JobPhase { connecting, asking, reconnecting, sending };
// Which side of a transfer this computer is.
enum class Direction { incoming, outgoing };
// How a device is reached; a better link ranks higher.
enum class Link { bluetooth, manual, wifi, wired, cable };
// How connecting to a typed address goes.
enum class DialState { trying, failed, found };

namespace States {

std::string_view word(JobStatus status);
std::string_view word(JobPhase phase);
std::string_view word(Direction direction);
std::string_view word(Link link);
std::string_view word(DialState state);

// The words read back; nullopt for one that is not among them.
std::optional<JobStatus> jobStatus(std::string_view word);
std::optional<JobPhase> jobPhase(std::string_view word);
std::optional<Direction> direction(std::string_view word);
std::optional<Link> link(std::string_view word);

// Higher is better: cable 4, wired 3, wifi 2, manual 1, bluetooth 0.
int rank(Link link);

}  // namespace States

// A job, running or in history, as a program shows it.
struct JobView {
    std::string id;
    Direction direction = Direction::outgoing;
    JobStatus status = JobStatus::waiting;
    JobPhase phase = JobPhase::connecting;
    std::string peer;
    std::string title;
    std::int64_t count = 0;
    std::int64_t total = 0;
    std::int64_t done = 0;
    std::int64_t from = 0;  // bytes the receiver held when it accepted again
    double speed = 0;
    bool stalled = false;
    std::string error;
    std::string code;
    bool text = false;               // carries a text rather than files
    std::vector<std::string> saved;  // where received files went (the first few)

    bool incoming() const { return direction == Direction::incoming; }
    // The view of a job's dictionary (Job::snapshot, or a history entry);
    // nullopt when it is not one.
    static std::optional<JobView> read(const Json& dictionary);
};
