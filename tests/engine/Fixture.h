/*
 * Gives the engine tests an isolated Engine and a way to wait for it. testOptions points its
 * folders below one root, TestEngine builds an Engine on them and counts its change reports, and
 * runUntil turns the main queue until a condition holds or time runs out.
 */
#pragma once
// An Engine in a folder of its own, listening on a free port, with discovery
// off so that nothing is broadcast from the test machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "engine/Engine.h"
#include "platform/MainQueue.h"
#include "support/Sandbox.h"

inline EngineOptions testOptions(const std::filesystem::path& root) {
    EngineOptions options;
    options.support = root / "support";
    options.preferences = root / "settings.json";
    options.service = "Quorvel.test";
    options.resources = root / "resources";
    options.netClass = root / "net";
    // Short limits, so that waits which run out do so well within runUntil's default of 10
    // seconds.
    options.askLimit = std::chrono::milliseconds(400);
    options.resumeWait = std::chrono::milliseconds(300);
    options.handshakeLimit = std::chrono::milliseconds(1500);
    options.port = 0;
    options.discovery = false;
    std::filesystem::create_directories(options.support);
    std::filesystem::create_directories(root / "received");
    return options;
}

struct TestEngine {
    // Declared before the engine, so the folder is destroyed after it.
    Sandbox folder;
    std::unique_ptr<Engine> engine;
    int changes = 0;

    // adjust runs before the Engine exists, so it can change options or put files in place for the
    // engine to read at its start.
    explicit TestEngine(std::function<void(EngineOptions&)> adjust = {}) {
        EngineOptions options = testOptions(folder.path);
        if (adjust) adjust(options);
        engine = std::make_unique<Engine>(options);
        // The callback holds this, so a TestEngine must stay where it was built. It is installed
        // before the folder is set, and that change can therefore be counted too.
        engine->changed = [this] { ++changes; };
        engine->set("folder", (folder.path / "received").string());
    }
    Engine* operator->() { return engine.get(); }
    std::filesystem::path received() const { return folder.path / "received"; }
};

inline bool runUntil(const std::function<bool()>& done, int milliseconds = 10000) {
    return MainQueue::runUntil(done, std::chrono::milliseconds(milliseconds));
}
