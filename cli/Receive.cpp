#include <unistd.h>

#include <iostream>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Progress.h"
#include "platform/MainQueue.h"
#include "platform/Terminal.h"
#include "platform/Words.h"

namespace Commands {
namespace {

using namespace std::chrono_literals;

// After Ctrl+C a receiver stays this long, so that the senders of the
// batches it cancelled are refused when they connect again (a closed link
// looks lost to a sender, and it tries again a second later).
constexpr auto refusalGrace = 2s;
// The state is looked at this often even when the Engine says nothing changed.
constexpr auto lookAnyway = 1s;

// Ctrl+C while receiving means "no" to what waits for an answer and
// "stop" to what arrives: the batches are cancelled, which their senders are
// told, and the program stays a moment for senders that only hear it when
// they connect again. A second Ctrl+C leaves at once.
void stopReceiving(Engine& engine) {
    engine.attention = [] {};
    std::set<std::string> declined;
    for (std::optional<Json> offer = engine.incoming(); offer; offer = engine.incoming()) {
        if (!declined.insert(textAt(*offer, "id")).second) break;
        engine.answer(textAt(*offer, "id"), false, false);
    }
    std::vector<std::string> running;
    for (const JobView& view : engine.transfers())
        if (view.incoming()) running.push_back(view.id);
    for (const std::string& id : running) engine.cancel(id);
    if (!running.empty()) std::cerr << "Приём отменён\n";
    if (!running.empty() || !declined.empty()) MainQueue::runUntil([] { return interruptedAgain(); }, refusalGrace);
}

// Answers typed at the terminal go to the offer being asked about, if any.
// False when the system refuses the reading thread.
bool readAnswers(Engine& engine, std::string& asked) {
    try {
        std::thread([&engine, &asked] {
            std::string line;
            while (std::getline(std::cin, line)) {
                MainQueue::post([&engine, &asked, line] {
                    if (asked.empty()) return;
                    bool accept = line.starts_with("д") || line.starts_with("y") || line.starts_with("в");
                    bool trust = line.starts_with("в");
                    engine.answer(asked, accept, trust);
                    asked.clear();
                });
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Every offer is taken the moment it is listed rather than at the next
// look: the sender waits for this answer before its first byte.
void acceptAtOnce(Engine& engine) {
    engine.attention = [&engine] {
        MainQueue::post([&engine] {
            for (std::optional<Json> incoming = engine.incoming(); incoming; incoming = engine.incoming())
                engine.answer(incoming->value("id", ""), true, false);
        });
    };
}

void ask(const Json& incoming) {
    std::cout << "\n"
              << Terminal::printable(incoming.value("peer", "")) << " отправляет "
              << (incoming.value("text", false) ? "текст" : Words::files(incoming.value("count", 0))) << ", "
              << size(incoming.value("total", 0.0)) << ". Код проверки " << incoming.value("code", "") << "\n";
    for (const Json& file : incoming["files"]) std::cout << "  " << Terminal::printable(file.value("name", "")) << "\n";
    std::cout << "Принять? [д]а / [н]ет / [в]сегда от этого устройства: " << std::flush;
}

// How a batch that came (or did not) ended: the text itself, or where its files are.
void tell(Engine& engine, const JobView& entry) {
    if (entry.status != JobStatus::done) {
        std::cout << "Не получено от " << Terminal::printable(entry.peer) << ": "
                  << (entry.status == JobStatus::cancelled ? "отменено" : entry.error) << "\n";
    } else if (entry.text) {
        std::cout << "Текст от " << Terminal::printable(entry.peer) << ":\n"
                  << Terminal::printable(engine.messageText(entry.id).value_or(""), true) << "\n";
    } else {
        for (const std::string& path : entry.saved) std::cout << Terminal::printable(path) << "\n";
    }
    std::cout.flush();
}

// Tells each incoming history entry not told before (those in `told`).
void tellEnded(Engine& engine, std::set<std::string>& told, ProgressView& view) {
    for (const Json& stored : engine.history()) {
        if (told.contains(textAt(stored, "id"))) continue;
        std::optional<JobView> entry = JobView::read(stored);
        if (!entry || !entry->incoming() || told.contains(entry->id)) continue;
        told.insert(entry->id);
        view.end();
        tell(engine, *entry);
    }
}

}  // namespace

int receive(Engine& engine, bool yes) {
    watchInterrupts();
    engine.start();
    Json state = engine.snapshot();
    printNotice(state);
    std::cout << "Жду передачи. Это устройство: " << state["me"].value("name", "") << " ("
              << state["me"].value("id", "") << "), порт " << engine.port() << "\n"
              << "Файлы сохраняются в " << state["settings"].value("folder", "") << "\n";
    std::cout.flush();

    std::set<std::string> told;
    for (const Json& entry : state["history"]) told.insert(textAt(entry, "id"));
    if (yes) acceptAtOnce(engine);
    bool interactive = !yes && ::isatty(STDIN_FILENO);
    std::string asked;
    if (interactive && !readAnswers(engine, asked)) {
        std::cerr << noThread << "\n";
        return failed;
    }
    ProgressView view;
    // Only what the Engine says changed is looked at: an idle receiver sleeps,
    // and a batch of thousands of files is not read whole five times a second.
    auto changed = std::make_shared<bool>(true);
    engine.changed = [changed] { *changed = true; };
    for (;;) {
        MainQueue::runUntilWoken([&] { return stopRequested() || *changed; }, lookAnyway);
        if (stopRequested()) {
            view.end();
            stopReceiving(engine);
            return interrupted;
        }
        *changed = false;
        printNotice(engine.takeNotice());
        if (std::optional<Json> incoming = engine.incoming()) {
            std::string id = incoming->value("id", "");
            if (yes) {
                engine.answer(id, true, false);
            } else if (interactive && asked != id) {
                asked = id;
                view.end();
                ask(*incoming);
            }
        }
        for (const JobView& running : engine.transfers())
            if (running.incoming()) view.show(running);
        tellEnded(engine, told, view);
    }
}

}  // namespace Commands
