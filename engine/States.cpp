/*
 * Translates between the state enums and their words, and reads a job's dictionary back into a
 * JobView. One table per enum serves both directions, so a word that is written can also be read,
 * except for DialState, which is only spelled. JobView::read insists on a known status and
 * direction and fills in defaults for the rest.
 */
#include "engine/States.h"

#include <array>
#include <utility>

namespace {

// Matches exactly, case included. No table holds an empty word, so "" gives nullopt; JobView::read
// relies on that for missing keys.
template <typename Enum, std::size_t N>
std::optional<Enum> lookUp(const std::array<std::pair<Enum, std::string_view>, N>& words, std::string_view word) {
    for (const auto& [value, spelled] : words)
        if (spelled == word) return value;
    return std::nullopt;
}

// The views point at string literals and stay valid for the whole run. A value that has no row
// gives an empty view.
template <typename Enum, std::size_t N>
std::string_view spell(const std::array<std::pair<Enum, std::string_view>, N>& words, Enum value) {
    for (const auto& [known, spelled] : words)
        if (known == value) return spelled;
    return {};
}

// The page's words for each state.
constexpr std::array<std::pair<JobStatus, std::string_view>, 5> statusWords{{
    {JobStatus::waiting, "waiting"},
    {JobStatus::active, "active"},
    {JobStatus::done, "done"},
    {JobStatus::error, "error"},
    {JobStatus::cancelled, "cancelled"},
}};
// The size must equal the number of rows. Too small does not compile; too large would add a row of
// the first enum value with an empty word, and lookUp would then accept "".
constexpr std::array<std::pair<JobPhase, std::string_view>, 4> phaseWords{{
    {JobPhase::connecting, "connecting"},
    {JobPhase::asking, "asking"},
    {JobPhase::reconnecting, "reconnecting"},
    {JobPhase::sending, "sending"},
}};
constexpr std::array<std::pair<Direction, std::string_view>, 2> directionWords{{
    {Direction::incoming, "in"},
    {Direction::outgoing, "out"},
}};
constexpr std::array<std::pair<Link, std::string_view>, 5> linkWords{{
    {Link::cable, "cable"},
    {Link::wired, "wired"},
    {Link::wifi, "wifi"},
    {Link::manual, "manual"},
    {Link::bluetooth, "bluetooth"},
}};
constexpr std::array<std::pair<DialState, std::string_view>, 3> dialWords{{
    {DialState::trying, "trying"},
    {DialState::failed, "failed"},
    {DialState::found, "found"},
}};

}  // namespace

namespace States {

std::string_view word(JobStatus status) { return spell(statusWords, status); }
std::string_view word(JobPhase phase) { return spell(phaseWords, phase); }
std::string_view word(Direction direction) { return spell(directionWords, direction); }
std::string_view word(Link link) { return spell(linkWords, link); }
std::string_view word(DialState state) { return spell(dialWords, state); }

std::optional<JobStatus> jobStatus(std::string_view word) { return lookUp(statusWords, word); }
std::optional<JobPhase> jobPhase(std::string_view word) { return lookUp(phaseWords, word); }
std::optional<Direction> direction(std::string_view word) { return lookUp(directionWords, word); }
std::optional<Link> link(std::string_view word) { return lookUp(linkWords, word); }

// Spelled out rather than taken from the enum's numeric values, so reordering Link does not change
// which link wins. Without a default, compilers can warn about a link that has no case.
int rank(Link link) {
    switch (link) {
    case Link::cable:
        return 4;
    case Link::wired:
        return 3;
    case Link::wifi:
        return 2;
    case Link::manual:
        return 1;
    case Link::bluetooth:
        return 0;
    }
    return 0;
}

}  // namespace States

// {"status": "done", "dir": "in"} gives a finished incoming job with empty names and zero counts;
// {"status": "done"} alone gives nullopt, since nothing says which side this was.
std::optional<JobView> JobView::read(const Json& dictionary) {
    if (!dictionary.is_object()) return std::nullopt;
    std::optional<JobStatus> status = States::jobStatus(stringAt(dictionary, "status").value_or(""));
    std::optional<Direction> direction = States::direction(stringAt(dictionary, "dir").value_or(""));
    if (!status || !direction) return std::nullopt;
    JobView view;
    view.id = stringAt(dictionary, "id").value_or("");
    view.direction = *direction;
    view.status = *status;
    // Here an absent or unknown phase is no reason to refuse the entry; it reads as connecting.
    view.phase = States::jobPhase(stringAt(dictionary, "phase").value_or("")).value_or(JobPhase::connecting);
    view.peer = stringAt(dictionary, "peer").value_or("");
    view.title = stringAt(dictionary, "title").value_or("");
    view.count = integerAt(dictionary, "count").value_or(0);
    view.total = integerAt(dictionary, "total").value_or(0);
    view.done = integerAt(dictionary, "done").value_or(0);
    view.from = integerAt(dictionary, "from").value_or(0);
    const Json* speed = valueAt(dictionary, "speed");
    // Any JSON number will do, whole or fractional.
    view.speed = speed && speed->is_number() ? speed->get<double>() : 0;
    view.stalled = booleanAt(dictionary, "stalled").value_or(false);
    view.error = stringAt(dictionary, "error").value_or("");
    view.code = stringAt(dictionary, "code").value_or("");
    // The key's presence decides, whatever its value.
    view.text = dictionary.contains("text");
    // Elements that are not strings are skipped and the remaining paths kept.
    if (const Json* saved = valueAt(dictionary, "saved"); saved && saved->is_array())
        for (const Json& path : *saved)
            if (path.is_string()) view.saved.push_back(path.get<std::string>());
    return view;
}
