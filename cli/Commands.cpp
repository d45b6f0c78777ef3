/*
 * Runs an engine without a window, either as a JSON-lines service on standard input and output or
 * as a one-time listing of nearby devices. In the service a reader thread only takes lines from
 * input and posts them to the main queue; parsing, dispatch through Bridge and the engine calls
 * happen in the main loop. Both commands start the engine themselves, so the caller must not have
 * done so.
 */
#include "cli/Commands.h"

#include <glib.h>

#include <iostream>
#include <system_error>
#include <thread>

#include "bridge/Bridge.h"
#include "cli/Console.h"
#include "cli/Headless.h"
#include "platform/MainQueue.h"
#include "platform/Terminal.h"

namespace Commands {

int bridge(Engine& engine) {
    Headless desktop;
    Bridge dispatcher(engine, desktop);
    // Installed before start, so that a change during startup is already written out as an event.
    engine.changed = [&engine] { writeLine({{"event", "state"}, {"payload", engine.snapshot()}}); };
    engine.start();

    bool ended = false;
    auto handleLine = [&](const std::string& line) {
        // With exceptions turned off, malformed input yields a discarded value, which is passed on
        // further down as null and answered with "bad message".
        Json request = Json::parse(line, nullptr, false);
        const Json* seq = valueAt(request, "seq");
        // seq is copied into the callback because a sign-in reply can come after request is gone.
        // A request with seq 7 gets 7 back in its answer; one without gets none.
        auto reply = [seq = seq ? *seq : Json()](const Json& result, const std::optional<std::string>& error) {
            Json answer = Json::object();
            if (!seq.is_null()) answer["seq"] = seq;
            if (error) {
                answer["error"] = *error;
            } else {
                answer["result"] = result;
            }
            writeLine(answer);
        };
        // Handled here because Bridge's table has no "add". Entries that are not strings are
        // skipped, and the reply is null.
        if (stringAt(request, "method") == "add") {
            std::vector<std::filesystem::path> paths;
            const Json* args = valueAt(request, "args");
            const Json* list = args ? valueAt(*args, "paths") : nullptr;
            if (list && list->is_array())
                for (const Json& path : *list)
                    if (path.is_string()) paths.emplace_back(path.get<std::string>());
            engine.add(paths);
            return reply(nullptr, std::nullopt);
        }
        dispatcher.handle(request.is_discarded() ? Json() : request, reply);
    };
    std::thread reader;
    try {
        reader = std::thread([&] {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                // line is copied because the reader overwrites it with the next one.
                MainQueue::post([&handleLine, line] { handleLine(line); });
            }
            // The flag is set by a queued task, so only the main thread touches it and no lock is
            // needed. The post also wakes the blocking loop below.
            MainQueue::post([&ended] { ended = true; });
        });
    } catch (const std::system_error&) {
        std::cerr << noThread << "\n";
        return failed;
    }
    while (!ended) g_main_context_iteration(nullptr, TRUE);
    // The task that ended the loop was the reader's last act, so this wait is short. Without it
    // the thread object would be destroyed while still joinable, which terminates the program.
    reader.join();
    return 0;
}

int peers(Engine& engine, double seconds) {
    watchInterrupts();
    engine.start();
    // Serves the main queue while waiting: 2.5 seconds become 2500 ms, and an interrupt ends the
    // wait early.
    MainQueue::runUntil([] { return stopRequested(); },
                        std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
    if (stopRequested()) return interrupted;
    Json state = engine.snapshot();
    printNotice(state);
    // Finding nobody is not an error: the hint goes to stderr, stdout stays empty and the result
    // is still 0.
    if (state["peers"].empty()) {
        std::cerr << "Рядом никого не нашли. Откройте Zint на другом устройстве в той же сети или подключите телефон "
                     "USB-кабелем; можно и отправить прямо по адресу: quorvel-cli send 192.168.0.5 файл\n";
    }
    for (const Json& peer : state["peers"])
        std::cout << peer.value("id", "") << "  " << peer.value("link", "") << "  " << peer.value("address", "") << "  "
                  << Terminal::printable(peer.value("name", "")) << "\n";
    return 0;
}

}  // namespace Commands
