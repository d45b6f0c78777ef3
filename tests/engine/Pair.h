#pragma once
// Two Engines in one process, each in a folder of its own: the sender hears
// the receiver at 127.0.0.1.
#include <fstream>
#include <optional>
#include <string>

#include "Fixture.h"

inline Json state(TestEngine& engine) { return engine->snapshot(); }

inline Json announcement(const std::string& id, Json port, const std::string& name = "Телефон") {
    return {{"zint", 1}, {"id", id}, {"name", name}, {"platform", "android"}, {"port", port}};
}

struct Pair : ::testing::Test {
    TestEngine sender;
    TestEngine receiver;
    explicit Pair(const std::function<void(EngineOptions&)>& adjust = {}) : sender(adjust), receiver(adjust) {}
    void SetUp() override {
        sender->start();
        receiver->start();
        sender->heard(announcement(receiver->identity().id(), receiver->port(), "Receiver"), "127.0.0.1");
    }
    // Chooses `path` on the sender and waits until it is listed.
    void choose(const std::filesystem::path& path) {
        sender->add({path});
        runUntil([&] { return !sender->snapshot()["files"].empty(); });
    }
    std::string send(const std::optional<std::string>& text = std::nullopt) {
        sender->send(receiver->identity().id(), text);
        Json state = sender->snapshot();
        EXPECT_EQ(state["notice"], "");
        return state["transfers"].empty() ? std::string() : state["transfers"][0]["id"].get<std::string>();
    }
    static Json ended(TestEngine& engine, const std::string& id, int milliseconds = 10000) {
        Json found;
        runUntil(
            [&] {
                Json state = engine->snapshot();
                for (const Json& entry : state["history"])
                    if (entry["id"] == id) found = entry;
                return !found.is_null();
            },
            milliseconds);
        if (found.is_null()) ADD_FAILURE() << id << " still running: " << engine->snapshot().dump();
        return found;
    }
};

// Both Engines give their user 20 s to answer an offer, so that what ends it
// is the user's or the sender's doing, not the time running out.
struct PatientPair : Pair {
    PatientPair() : Pair([](EngineOptions& options) { options.askLimit = std::chrono::milliseconds(20000); }) {}
};

// Starts sending a large file and waits until its bytes arrive.
inline std::string sendLarge(Pair& pair) {
    pair.receiver->set("acceptAll", true);
    auto big = pair.sender.folder.path / "big.bin";
    std::filesystem::resize_file((std::ofstream(big), big), 400 << 20);
    pair.choose(big);
    std::string job = pair.send();
    runUntil([&] {
        Json transfers = pair.receiver->snapshot()["transfers"];
        return !transfers.empty() && transfers[0]["done"].get<std::int64_t>() > 0;
    });
    return job;
}
