/*
 * Holds one transfer's progress and turns it into what is shown and stored. move() takes byte
 * counts and estimates a speed from them, checkQuiet() notices when they stop, and resetSpeed()
 * starts the estimate afresh. snapshot() and view() only read.
 */
#include "engine/Job.h"

#include "engine/Messages.h"
#include "platform/Unicode.h"
#include "platform/Uuid.h"

Job::Job(Direction direction) : id(randomUuid()), direction(direction) {}

void Job::move(std::int64_t to, Clock::time_point now) {
    if (to != done) {
        moved = now;
        stalled = false;
    }
    done = to;
    // The first call after a reset only sets the mark, so bytes held from an earlier connection do
    // not count as speed.
    if (mark.started) {
        double age = std::chrono::duration<double>(now - mark.time).count();
        // The mark stays, so the next sample covers the whole time since it.
        if (age < 0.4) return;
        double moved = static_cast<double>(std::max<std::int64_t>(0, to - mark.done));
        double rate = moved / age;
        // The first rate is taken whole: 1000 bytes in 0.5 s give 2000. If the next sample is
        // 4000, the speed becomes 1600 + 1200 = 2800.
        speed = speed == 0 ? rate : 0.4 * rate + 0.6 * speed;
    }
    mark = {now, to, true};
}

void Job::resetSpeed(Clock::time_point now) {
    mark.started = false;
    speed = 0;
    moved = now;
    stalled = false;
}

bool Job::checkQuiet(Clock::time_point now) {
    // Only bytes on their way can stand still; a finished last file waits for
    // the receiver's confirmation, which is not silence.
    if (status != JobStatus::active || stalled || done >= total || now - moved < quietLimit) return false;
    stalled = true;
    speed = 0;
    // The next move() sets a new mark, which keeps the pause out of the average.
    mark.started = false;
    return true;
}

Json Job::snapshot() const {
    Json saved = Json::array();
    for (const Saved& file : this->saved) {
        // A batch of 25 files lists 10 paths, while count still says 25.
        if (saved.size() == savedKept) break;
        saved.push_back(file.location);
    }
    Json result = {
        {"id", id},
        {"dir", States::word(direction)},
        {"peer", peer},
        {"title", title},
        {"count", count},
        {"total", total},
        {"done", done},
        {"speed", speed},
        {"status", States::word(status)},
        {"phase", States::word(phase)},
        {"from", resumedFrom},
        {"stalled", stalled},
        {"error", error},
        {"code", code},
        {"link", States::word(link)},
        {"date", std::chrono::duration<double, std::milli>(date.time_since_epoch()).count()},
        {"saved", saved},
    };
    // A running job shows the start of its text; history keeps it whole (Messages).
    if (message) result["text"] = Unicode::prefixCharacters(*message, Messages::previewCharacters);
    return result;
}

JobView Job::view() const {
    // Filled by position, so the order must match the members of JobView.
    JobView view{
        id,   direction,           status, phase, peer, title, count, total, done, resumedFrom, speed, stalled, error,
        code, message.has_value(), {}};
    for (const Saved& file : saved) {
        if (view.saved.size() == savedKept) break;
        view.saved.push_back(file.location);
    }
    return view;
}
