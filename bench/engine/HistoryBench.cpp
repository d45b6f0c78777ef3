// History full of long texts: 60 received texts of 1 MiB each, as the
// settings file holds them after a restart. Times one snapshot (what every
// state event carries) and one change of a setting (which rewrites the
// settings file), beside the same Engine with an empty history.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/Engine.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both times are means per call over the rounds. snapshotBytes comes from the last round, and
// settingsBytes is the file size once the last set has returned.
struct Figures {
    double snapshotMs = 0;
    std::size_t snapshotBytes = 0;
    double setMs = 0;
    std::uintmax_t settingsBytes = 0;
};

// The settings file has to be complete before the Engine is constructed, so that its history plays
// the part of state left by an earlier run. Each call needs a root of its own, because set changes
// the file that the Engine was given.
Figures measure(const std::filesystem::path& root, int texts) {
    std::filesystem::create_directories(root / "support");
    Json history = Json::array();
    std::string text;
    while (text.size() < (1u << 20)) text += "Строка длинного текста, полученного с телефона. ";
    for (int i = 0; i < texts; ++i) {
        // A braced list of pairs that each start with a string becomes a JSON object. The index
        // keeps the ids distinct.
        history.push_back({{"id", "ENTRY-" + std::to_string(i)},
                           {"dir", "in"},
                           {"peer", "Телефон"},
                           {"title", "Текст"},
                           {"count", 1},
                           {"total", text.size()},
                           {"done", text.size()},
                           {"speed", 0},
                           {"status", "done"},
                           {"error", ""},
                           {"code", ""},
                           {"link", "wifi"},
                           {"date", 0},
                           {"saved", Json::array()},
                           {"text", text}});
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the Engine below is constructed. With texts at 0 it holds an empty history
    // array.
    std::ofstream(root / "settings.json") << Json{{"history", history}}.dump();

    EngineOptions options;
    options.support = root / "support";
    options.preferences = root / "settings.json";
    options.service = "Quorvel.test";
    options.netClass = root / "net";
    options.port = 0;
    options.discovery = false;
    Engine engine(options);
    Figures figures;
    constexpr int rounds = 10;
    auto start = Clock::now();
    // dump() is inside the timed loop, so the figure covers building the snapshot and serialising
    // it.
    for (int i = 0; i < rounds; ++i) figures.snapshotBytes = engine.snapshot().dump().size();
    figures.snapshotMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
    start = Clock::now();
    // The value alternates, light for i = 0, dark for i = 1 and so on, so no call repeats the
    // value set just before it.
    for (int i = 0; i < rounds; ++i) engine.set("theme", i % 2 ? "dark" : "light");
    figures.setMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
    figures.settingsBytes = std::filesystem::file_size(root / "settings.json");
    return figures;
}

}  // namespace

int main() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
    std::filesystem::path root = ::mkdtemp(pattern.data());
    // Separate subfolders keep the reference Engine from picking up the settings of the full one.
    Figures full = measure(root / "full", 60);
    Figures empty = measure(root / "empty", 0);
    std::printf("%-34s %14s %16s %12s %16s\n", "history", "snapshot (ms)", "snapshot (bytes)", "set (ms)",
                "settings (bytes)");
    std::printf("%-34s %14.2f %16zu %12.2f %16ju\n", "60 texts of 1 MiB", full.snapshotMs, full.snapshotBytes,
                full.setMs, full.settingsBytes);
    std::printf("%-34s %14.2f %16zu %12.2f %16ju\n", "empty (reference)", empty.snapshotMs, empty.snapshotBytes,
                empty.setMs, empty.settingsBytes);
    // Both Engines were locals of measure and are already destroyed here, so the tree is no longer
    // in use by them.
    std::filesystem::remove_all(root);
    return 0;
}
