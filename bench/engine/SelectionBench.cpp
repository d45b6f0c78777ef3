// Choosing many files at once: Engine::add of 2000 and 5000 paths until the
// selection lists them all, beside the floor under it, one stat and one
// access check per file on one thread, measured in the same run.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "platform/MainQueue.h"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration elapsed) { return std::chrono::duration<double, std::milli>(elapsed).count(); }

// Starts a fresh Engine, hands it the paths and runs the main queue on this thread until the
// snapshot says that preparing is over. The result is the time from the call to add until that
// moment.
double addAll(const std::filesystem::path& root, const std::vector<std::filesystem::path>& paths) {
    EngineOptions options;
    options.support = root / "support";
    options.preferences = root / "settings.json";
    options.service = "Quorvel.test";
    options.netClass = root / "net";
    options.port = 0;
    options.discovery = false;
    std::filesystem::create_directories(options.support);
    Engine engine(options);
    auto start = Clock::now();
    engine.add(paths);
    // The condition builds a whole snapshot each time it is evaluated, so the cost of polling is
    // part of the measured time. After five minutes the wait gives up, and the count below then
    // shows whether files are still absent.
    MainQueue::runUntil([&] { return !engine.snapshot()["preparing"].get<bool>(); }, std::chrono::minutes(5));
    double elapsed = milliseconds(Clock::now() - start);
    // A second clock keeps this snapshot out of elapsed, which was taken just before. A wrong
    // count is only reported on stderr; the time is still returned.
    auto snapshotStart = Clock::now();
    if (engine.snapshot()["files"].size() != paths.size()) std::fprintf(stderr, "not every file was listed\n");
    std::printf("  (one snapshot of %zu files: %.1f ms)\n", paths.size(), milliseconds(Clock::now() - snapshotStart));
    return elapsed;
}

double floor(const std::vector<std::filesystem::path>& paths) {
    auto start = Clock::now();
    struct stat info {};
    for (const auto& path : paths) {
        // access runs only when stat succeeded. A failure prints a line and the loop goes on, so
        // the figure still covers the remaining paths.
        if (::stat(path.c_str(), &info) != 0 || ::access(path.c_str(), R_OK) != 0) std::fprintf(stderr, "stat\n");
    }
    return milliseconds(Clock::now() - start);
}

}  // namespace

int main() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    std::filesystem::path root = ::mkdtemp(pattern.data());
    std::printf("%-8s %14s %22s\n", "files", "add (ms)", "stat+access floor (ms)");
    // Two sizes show how the cost grows: if it is proportional to the number of files, the second
    // row should be about 5000 / 2000 = 2.5 times the first.
    for (int count : {2000, 5000}) {
        std::filesystem::path files = root / std::to_string(count);
        std::filesystem::create_directories(files);
        std::vector<std::filesystem::path> paths;
        std::string block(4096, 'x');
        for (int i = 0; i < count; ++i) {
            paths.push_back(files / ("file-" + std::to_string(i) + ".bin"));
            // The stream is a temporary, closed at the end of the statement, so descriptors do not
            // pile up over thousands of files.
            std::ofstream(paths.back()) << block;
        }
        double reference = floor(paths);
        // Each count gets its own engine folder, so the second Engine does not start from the
        // settings of the first.
        double added = addAll(root / ("engine-" + std::to_string(count)), paths);
        std::printf("%-8d %14.1f %22.1f\n", count, added, reference);
    }
    std::filesystem::remove_all(root);
    return 0;
}
