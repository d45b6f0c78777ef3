#include <filesystem>
#include <iostream>
#include <memory>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Progress.h"
#include "engine/Target.h"
#include "platform/Terminal.h"
#include "platform/Words.h"

namespace Commands {
namespace {

using namespace std::chrono_literals;

constexpr auto redrawInterval = 100ms;
// How long a cancelled send may take to tell the receiver before we leave.
constexpr auto cancelGrace = 3s;

// The device a send goes to: the id of whatever answers at a typed IPv4
// address, at that port, or a device id as the list of devices shows it. An
// address is asked at once, so that its answer is on the way while the files
// are still being looked at.
class Search {
public:
    Search(Engine& engine, const std::string& target)
        : engine_(engine), target_(target), typed_(Target::address(target)) {
        engine_.changed = [changed = changed_] { *changed = true; };
        if (typed_) ask();
    }

    std::optional<std::string> wait(double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        bool asked = typed_.has_value();
        while (std::chrono::steady_clock::now() < deadline && !stopRequested()) {
            // An address that did not answer is asked again every 2 seconds.
            if (typed_ && !asked) ask();
            asked = false;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (waitFor([&] { return stopRequested() || look(); },
                        std::min<std::chrono::milliseconds>(2s, std::max(left, 0ms))) &&
                found_->has_value())
                return *found_;
        }
        return std::nullopt;
    }

private:
    void ask() {
        engine_.probe(typed_->host, Link::manual, typed_->port,
                      [found = found_](const std::string& id) { *found = id; });
    }

    // An id is looked for in the list of devices only when it changed.
    bool look() {
        if (*found_) return true;
        if (typed_ || !*changed_) return false;
        *changed_ = false;
        Json state = engine_.snapshot();
        printNotice(state);
        for (const Json& peer : state["peers"]) {
            if (peer.value("id", "") == target_) *found_ = target_;
        }
        return found_->has_value();
    }

    Engine& engine_;
    std::string target_;
    std::optional<Target::Address> typed_;
    std::shared_ptr<std::optional<std::string>> found_ = std::make_shared<std::optional<std::string>>();
    std::shared_ptr<bool> changed_ = std::make_shared<bool>(true);
};

}  // namespace

int send(Engine& engine, const std::string& target, const std::vector<std::string>& files, double waitSeconds) {
    watchInterrupts();
    engine.start();
    // The files are looked at first: a missing one is a wrong call, said at
    // once, before any device is waited for.
    std::vector<std::filesystem::path> paths(files.begin(), files.end());
    engine.add(paths);
    Search search(engine, target);
    waitFor([&] { return stopRequested() || !engine.preparing(); }, std::chrono::hours(24));
    if (stopRequested()) return interrupted;
    // The whole state would list every chosen file: thousands, built for
    // nothing. The few things needed are asked for one by one.
    printNotice(engine.takeNotice());
    if (engine.selected() < paths.size()) {
        for (const auto& path : paths) {
            std::error_code error;
            if (std::filesystem::exists(path, error)) continue;
            std::cerr << "quorvel-cli: нет такого файла или папки: «" << Terminal::printable(path.string()) << "»\n"
                      << "Подробнее: quorvel-cli --help\n";
            return misused;
        }
    }
    if (engine.selected() == 0) {
        std::cerr << "Нечего отправить: файлы не удалось прочитать\n";
        return failed;
    }
    std::optional<std::string> id = search.wait(waitSeconds);
    if (stopRequested()) return interrupted;
    if (!id) {
        std::cerr << "Устройство «" << Terminal::printable(target) << "» не найдено\n";
        return failed;
    }
    std::optional<std::string> started = engine.send(*id, std::nullopt);
    printNotice(engine.takeNotice());
    if (!started) return failed;
    const std::string job = *started;
    std::optional<JobView> finished;
    // The end is noticed at once; the state for the progress line is read
    // only when the Engine says it changed, and drawn at most ten times a second.
    auto changed = std::make_shared<bool>(true);
    engine.changed = [changed] { *changed = true; };
    auto lastDrawn = std::chrono::steady_clock::time_point{};
    ProgressView view;
    bool cancelled = false;
    auto cancelledAt = std::chrono::steady_clock::time_point{};
    waitFor(
        [&] {
            if (!engine.running(job)) {
                finished = engine.historyEntry(job);
                return true;
            }
            auto time = std::chrono::steady_clock::now();
            if (stopRequested() && !cancelled) {
                // The receiver is told, then the job ends on its own.
                cancelled = true;
                cancelledAt = time;
                engine.cancel(job);
            }
            if (cancelled) return time - cancelledAt > cancelGrace || interruptedAgain();
            if (!*changed || time - lastDrawn < redrawInterval) return false;
            *changed = false;
            lastDrawn = time;
            if (std::optional<JobView> running = engine.transfer(job)) view.show(*running);
            return false;
        },
        std::chrono::hours(24 * 365));
    view.end();
    if (cancelled) {
        std::cerr << "Отменено\n";
        return interrupted;
    }
    if (!finished) return failed;
    if (finished->status == JobStatus::done) {
        std::cout << "Отправлено: " << Words::files(finished->count) << ", "
                  << size(static_cast<double>(finished->total)) << "\n";
        return succeeded;
    }
    std::cerr << Terminal::printable(finished->status == JobStatus::cancelled ? "Отменено" : finished->error) << "\n";
    return failed;
}

}  // namespace Commands
