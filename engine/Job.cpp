#include "engine/Job.h"

#include <cstdio>

#include "platform/Crypto.h"

std::string newUUID() {
    Bytes bytes = Crypto::randomBytes(16);
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

Job::Job(bool incoming) : id(newUUID()), incoming(incoming) {}

void Job::move(std::int64_t to, Clock::time_point now) {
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

void Job::resetSpeed() {
    mark.started = false;
    speed = 0;
}

Json Job::snapshot() const {
    Json saved = Json::array();
    for (const Saved& file : this->saved) saved.push_back(file.location);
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
        {"error", error},
        {"code", code},
        {"link", link},
        {"date", std::chrono::duration<double, std::milli>(date.time_since_epoch()).count()},
        {"saved", saved},
    };
    if (message) result["text"] = *message;
    return result;
}
