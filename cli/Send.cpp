#include <filesystem>
#include <iostream>
#include <memory>
#include <span>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Progress.h"
#include "engine/Target.h"
#include "platform/Terminal.h"
#include "platform/Words.h"

namespace Commands {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto redrawInterval = 100ms;
// How long a cancelled send may take to tell the receiver before we leave.
constexpr auto cancelGrace = 3s;

// A device id as the list of devices shows it, waited for until it shows.
class Search {
public:
    Search(Engine& engine, const std::string& target) : engine_(engine), target_(target) {
        engine_.changed = [changed = changed_] { *changed = true; };
    }

    bool wait(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return waitFor([&] { return stopRequested() || look(); }, std::max(left, 0ms)) && found_;
    }

private:
    // The list is looked at only when it changed.
    bool look() {
        if (found_ || !*changed_) return found_;
        *changed_ = false;
        Json state = engine_.snapshot();
        printNotice(state);
        for (const Json& peer : state["peers"]) found_ |= peer.value("id", "") == target_;
        return found_;
    }

    Engine& engine_;
    std::string target_;
    bool found_ = false;
    std::shared_ptr<bool> changed_ = std::make_shared<bool>(true);
};

// Looks at the files first: a missing one is a wrong call, said at once,
// before any device is waited for. Nothing when all is well, else the exit status.
std::optional<int> choose(Engine& engine, std::span<const std::string> files) {
    engine.addPaths({files.begin(), files.end()});
    waitFor([&] { return stopRequested() || !engine.preparing(); }, std::chrono::hours(24));
    if (stopRequested()) return interrupted;
    // The whole state would list every chosen file: thousands, built for
    // nothing. The few things needed are asked for one by one.
    printNotice(engine.takeNotice());
    if (engine.selected() < files.size()) {
        for (const std::string& path : files) {
            std::error_code error;
            if (std::filesystem::exists(path, error)) continue;
            std::cerr << "quorvel-cli: нет такого файла или папки: «" << Terminal::printable(path) << "»\n"
                      << "Подробнее: quorvel-cli --help\n";
            return misused;
        }
    }
    if (engine.selected() == 0) {
        std::cerr << "Нечего отправить: файлы не удалось прочитать\n";
        return failed;
    }
    return std::nullopt;
}

// How a send ended, as the user is told.
int outcome(const std::optional<JobView>& finished) {
    if (!finished) return failed;
    if (finished->status == JobStatus::done) {
        std::cout << "Отправлено: " << Words::files(finished->count) << ", "
                  << size(static_cast<double>(finished->total)) << "\n";
        return succeeded;
    }
    std::cerr << Terminal::printable(finished->status == JobStatus::cancelled ? "Отменено" : finished->error) << "\n";
    return failed;
}

// How following a send ended.
struct Followed {
    std::optional<JobView> finished;  // its history entry, once it ended
    bool cancelled = false;           // by Ctrl+C
    bool unreached = false;           // nobody answered by the deadline
};

// Draws a send's progress until it ends. A job still trying to reach the
// device at `reachBy` (a typed address nobody answers at) is cancelled then.
Followed follow(Engine& engine, const std::string& job, std::optional<Clock::time_point> reachBy) {
    Followed result;
    // The end is noticed at once; the state for the progress line is read
    // only when the Engine says it changed, and drawn at most ten times a second.
    auto changed = std::make_shared<bool>(true);
    engine.changed = [changed] { *changed = true; };
    auto lastDrawn = Clock::time_point{};
    ProgressView view;
    auto cancelledAt = Clock::time_point{};
    waitFor(
        [&] {
            if (!engine.running(job)) {
                result.finished = engine.historyEntry(job);
                return true;
            }
            auto time = Clock::now();
            if (reachBy && time > *reachBy && !result.cancelled) {
                std::optional<JobView> running = engine.transfer(job);
                if (running && (running->phase == JobPhase::connecting || running->phase == JobPhase::reconnecting)) {
                    result.unreached = true;
                    engine.cancel(job);
                    return true;
                }
                reachBy.reset();
            }
            if (stopRequested() && !result.cancelled) {
                // The receiver is told, then the job ends on its own.
                result.cancelled = true;
                cancelledAt = time;
                engine.cancel(job);
            }
            if (result.cancelled) return time - cancelledAt > cancelGrace || interruptedAgain();
            if (!*changed || time - lastDrawn < redrawInterval) return false;
            *changed = false;
            lastDrawn = time;
            if (std::optional<JobView> running = engine.transfer(job)) view.show(*running);
            return false;
        },
        std::chrono::hours(24 * 365));
    view.end();
    if (result.cancelled) std::cerr << "Отменено\n";
    return result;
}

int notFound(const std::string& target) {
    std::cerr << "Устройство «" << Terminal::printable(target) << "» не найдено\n";
    return failed;
}

// A send to a typed address, on one connection and with no question first:
// the user named the host. It is tried again until `reachBy` while nothing
// answers there, as the device may be starting.
int sendTo(Engine& engine, const std::string& target, const Target::Address& typed, Clock::time_point reachBy) {
    for (;;) {
        std::optional<std::string> started = engine.sendTo(typed.host, typed.port);
        printNotice(engine.takeNotice());
        if (!started) return failed;
        Followed followed = follow(engine, *started, reachBy);
        if (followed.cancelled) return interrupted;
        bool unreached = followed.unreached || (followed.finished && followed.finished->status == JobStatus::error &&
                                                Target::unanswered(followed.finished->error));
        if (!unreached) return outcome(followed.finished);
        if (stopRequested()) return interrupted;
        if (Clock::now() >= reachBy) return notFound(target);
    }
}

// A send to a device id, once the list of devices shows it.
int sendToDevice(Engine& engine, const std::string& target, Clock::time_point reachBy) {
    if (!Search(engine, target).wait(reachBy)) return stopRequested() ? interrupted : notFound(target);
    std::optional<std::string> started = engine.send(target, std::nullopt);
    printNotice(engine.takeNotice());
    if (!started) return failed;
    Followed followed = follow(engine, *started, std::nullopt);
    return followed.cancelled ? interrupted : outcome(followed.finished);
}

}  // namespace

int send(Engine& engine, const std::string& target, std::span<const std::string> files, double waitSeconds) {
    watchInterrupts();
    const auto reachBy =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waitSeconds));
    // A typed address needs its one connection and nothing else: no
    // listener, no discovery, no Bluetooth.
    std::optional<Target::Address> typed = Target::address(target);
    if (!typed) engine.start();
    if (std::optional<int> status = choose(engine, files)) return *status;
    if (typed) return sendTo(engine, target, *typed, reachBy);
    return sendToDevice(engine, target, reachBy);
}

}  // namespace Commands
