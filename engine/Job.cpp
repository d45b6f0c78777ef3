#include "engine/Job.h"

#include "engine/Messages.h"
#include "platform/Unicode.h"
#include "platform/Uuid.h"

Job::Job(bool incoming) : id(randomUuid()), incoming(incoming) {}

void Job::move(std::int64_t to, Clock::time_point now) {
    if (to != done) {
        moved = now;
        stalled = false;
    }
    done = to;
    if (mark.started) {
        double age = std::chrono::duration<double>(now - mark.time).count();
        if (age < 0.4) return;
        double moved = static_cast<double>(std::max<std::int64_t>(0, to - mark.done));
        double rate = moved / age;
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
    if (status != "active" || stalled || done >= total || now - moved < quietLimit) return false;
    stalled = true;
    speed = 0;
    mark.started = false;
    return true;
}

Json Job::snapshot() const {
    Json saved = Json::array();
    for (const Saved& file : this->saved) {
        if (saved.size() == savedKept) break;
        saved.push_back(file.location);
    }
    Json result = {
        {"id", id},
        {"dir", incoming ? "in" : "out"},
        {"peer", peer},
        {"title", title},
        {"count", count},
        {"total", total},
        {"done", done},
        {"speed", speed},
        {"status", status},
        {"phase", phase},
        {"from", resumedFrom},
        {"stalled", stalled},
        {"error", error},
        {"code", code},
        {"link", link},
        {"date", std::chrono::duration<double, std::milli>(date.time_since_epoch()).count()},
        {"saved", saved},
    };
    // A running job shows the start of its text; history keeps it whole (Messages).
    if (message) result["text"] = Unicode::prefixCharacters(*message, Messages::previewCharacters);
    return result;
}
