#include "cli/Commands.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <csignal>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "bridge/Bridge.h"
#include "cli/Headless.h"
#include "platform/MainQueue.h"
#include "platform/Terminal.h"
#include "platform/Words.h"
#include "transport/Address.h"

namespace Commands {
namespace {

using namespace std::chrono_literals;

constexpr auto redrawInterval = 100ms;
// How long a cancelled send may take to tell the receiver before we leave.
constexpr auto cancelGrace = 3s;

// After Ctrl+C a receiver stays this long, so that the senders of the
// batches it cancelled are refused when they connect again (a closed link
// looks lost to a sender, and it tries again a second later).
constexpr auto refusalGrace = 2s;

// Ctrl+C (or a polite kill) counts here, from the main loop, instead of
// ending the process: the command then stops what it does and tidies the
// terminal; a second one leaves at once.
int interrupts = 0;
bool stopRequested() { return interrupts > 0; }

const char* const noThread = "quorvel-cli: системе не хватает ресурсов, чтобы читать ответы. Попробуйте позже";

void watchInterrupts() {
    for (int signal : {SIGINT, SIGTERM}) {
        g_unix_signal_add(signal, [](gpointer) -> gboolean {
            ++interrupts;
            return G_SOURCE_CONTINUE;
        }, nullptr);
    }
}

// A string member of a dictionary, or "". Stored history entries come from a
// file the user may have edited, so any member may have any type.
std::string textAt(const Json& object, std::string_view key) { return stringAt(object, key).value_or(""); }

void writeLine(const Json& line) {
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Iterates the main loop until `done` holds; false when the time ran out.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return MainQueue::runUntil(done, limit);
}

std::string size(double bytes) { return Words::size(bytes); }

std::string duration(double seconds) {
    auto total = static_cast<std::int64_t>(std::max(1.0, std::round(seconds)));
    if (total >= 3600) return std::to_string(total / 3600) + " ч " + std::to_string(total % 3600 / 60) + " мин";
    if (total >= 60) return std::to_string(total / 60) + " мин " + std::to_string(total % 60) + " с";
    return std::to_string(total) + " с";
}

// What a job waits for or how it stands, in the page's words; "" while its
// bytes simply move.
std::string standing(const JobView& job) {
    if (job.status == JobStatus::waiting) {
        if (job.incoming()) return "Связь прервалась. Ждём, когда отправитель продолжит…";
        if (job.phase == JobPhase::reconnecting) return "Связь прервалась. Подключаемся снова…";
        if (job.phase == JobPhase::asking) return "Ждём ответа на том устройстве…";
        return "Подключаемся…";
    }
    if (job.stalled) return job.incoming() ? "Отправитель не отвечает…" : "Устройство не отвечает…";
    if (job.from > 0) return "Продолжено с " + size(static_cast<double>(job.from));
    return "";
}

// How a running job is shown: on a terminal one line redrawn in place, cut
// to the terminal's width (a line that wraps is left behind at every redraw)
// and drawn again when the window is resized; into a pipe or a file a plain
// line whenever the code or the job's standing changes.
class ProgressView {
public:
    ProgressView() {
        if (!tty_) return;
        resized_ = g_unix_signal_add(SIGWINCH, [](gpointer self) -> gboolean {
            auto* view = static_cast<ProgressView*>(self);
            if (view->drawn_) view->draw(view->last_);
            return G_SOURCE_CONTINUE;
        }, this);
    }
    ~ProgressView() {
        if (resized_) g_source_remove(resized_);
    }
    ProgressView(const ProgressView&) = delete;
    ProgressView& operator=(const ProgressView&) = delete;

    void show(const JobView& job) {
        if (tty_) return draw(job);
        const std::string& code = job.code;
        if (!code.empty() && code != code_) std::cerr << "Код проверки: " << code << "\n";
        code_ = code.empty() ? code_ : code;
        const std::string now = standing(job);
        if (!now.empty() && now != said_) std::cerr << now << "\n";
        said_ = now;
    }
    void end() {
        if (tty_ && drawn_) std::fprintf(stderr, "\r\033[K");
        drawn_ = false;
        std::fflush(stderr);
    }

    // The progress line for a terminal `columns` wide.
    static std::string line(const JobView& job, int columns) {
        double total = static_cast<double>(job.total);
        double done = static_cast<double>(job.done);
        double fraction = total > 0 ? std::min(1.0, done / total) : 0;
        // The bar gives way first on a narrow terminal.
        const int barWidth = columns >= 110 ? 30 : columns >= 70 ? 12 : 0;
        const int filled = static_cast<int>(std::round(fraction * barWidth));
        std::string text;
        if (barWidth) text = "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(barWidth - filled), '-') + "] ";
        std::string state = standing(job);
        double speed = job.speed;
        if (state.empty() && speed > 0) {
            state = size(speed) + "/с";
            if (total > done) state += ", осталось " + duration((total - done) / speed);
        }
        const std::string& code = job.code;
        text += std::to_string(static_cast<int>(fraction * 100)) + "%  " + size(done) + " из " + size(total) + "  " +
                state + "  код " + (code.empty() ? "····" : code) + "  " + Terminal::printable(job.title);
        // The last column stays empty: writing into it wraps on some terminals.
        return Terminal::fitted(text, columns - 1);
    }

private:
    void draw(const JobView& job) {
        last_ = job;
        std::fprintf(stderr, "\r\033[K%s", line(job, Terminal::columns(STDERR_FILENO)).c_str());
        std::fflush(stderr);
        drawn_ = true;
    }

    const bool tty_ = ::isatty(STDERR_FILENO);
    bool drawn_ = false;
    JobView last_;
    guint resized_ = 0;
    std::string code_;
    std::string said_;
};

void printNotice(const std::string& notice) {
    if (!notice.empty()) std::cerr << notice << "\n";
}

void printNotice(const Json& state) { printNotice(state.value("notice", "")); }

struct Address {
    std::string host;
    std::uint16_t port;
};

// An IPv4 address with an optional port ("192.168.0.5", "192.168.0.5:53531");
// nothing for anything else. Only an IPv4 address carries a port after a
// colon: a Bluetooth device's id ("bt:" and its address) is full of colons.
std::optional<Address> addressIn(const std::string& target) {
    const auto colon = target.find(':');
    const std::string host = target.substr(0, colon);
    if (!ipv4(host, 0)) return std::nullopt;
    if (colon == std::string::npos) return Address{host, tcpPort};
    const std::string digits = target.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int number = std::stoi(digits);
    if (number < 1 || number > 65535) return std::nullopt;
    return Address{host, static_cast<std::uint16_t>(number)};
}

// The device a send goes to: the id of whatever answers at a typed IPv4
// address, at that port, or a device id as the list of devices shows it. An
// address is asked at once, so that its answer is on the way while the files
// are still being looked at.
class Search {
public:
    Search(Engine& engine, const std::string& target)
        : engine_(engine), target_(target), typed_(addressIn(target)) {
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
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (waitFor([&] { return stopRequested() || look(); }, std::min<std::chrono::milliseconds>(2s, std::max(left, 0ms))) &&
                found_->has_value())
                return *found_;
        }
        return std::nullopt;
    }

private:
    void ask() {
        engine_.probe(typed_->host, Link::manual, typed_->port, [found = found_](const std::string& id) { *found = id; });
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
    std::optional<Address> typed_;
    std::shared_ptr<std::optional<std::string>> found_ = std::make_shared<std::optional<std::string>>();
    std::shared_ptr<bool> changed_ = std::make_shared<bool>(true);
};

// Ctrl+C while receiving means "no" to what waits for an answer and
// "stop" to what arrives: the batches are cancelled, which their senders are
// told, and the program stays a moment for senders that only hear it when
// they connect again. A second Ctrl+C leaves at once.
void stopReceiving(Engine& engine) {
    engine.attention = [] {};
    std::set<std::string> declined;
    for (Json state = engine.snapshot(); const Json* offer = valueAt(state, "incoming"); state = engine.snapshot()) {
        if (!declined.insert(textAt(*offer, "id")).second) break;
        engine.answer(textAt(*offer, "id"), false, false);
    }
    std::vector<std::string> running;
    const Json state = engine.snapshot();
    for (const Json& job : state["transfers"])
        if (std::optional<JobView> view = JobView::read(job); view && view->incoming()) running.push_back(view->id);
    for (const std::string& id : running) engine.cancel(id);
    if (!running.empty()) std::cerr << "Приём отменён\n";
    if (!running.empty() || !declined.empty()) MainQueue::runUntil([] { return interrupts > 1; }, refusalGrace);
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

}  // namespace

int bridge(Engine& engine) {
    Headless desktop;
    Bridge dispatcher(engine, desktop);
    engine.changed = [&engine] { writeLine({{"event", "state"}, {"payload", engine.snapshot()}}); };
    engine.start();

    bool ended = false;
    auto handleLine = [&](const std::string& line) {
        Json request = Json::parse(line, nullptr, false);
        const Json* seq = valueAt(request, "seq");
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
                MainQueue::post([&handleLine, line] { handleLine(line); });
            }
            MainQueue::post([&ended] { ended = true; });
        });
    } catch (const std::system_error&) {
        std::cerr << noThread << "\n";
        return failed;
    }
    while (!ended) g_main_context_iteration(nullptr, TRUE);
    reader.join();
    return 0;
}

std::optional<std::string> badTarget(const std::string& target) {
    if (target.find_first_not_of("0123456789.:") != std::string::npos || target.find('.') == std::string::npos ||
        addressIn(target))
        return std::nullopt;
    const std::string example = " (нужен адрес вида 192.168.0.5 или 192.168.0.5:53531)";
    if (!ipv4(target.substr(0, target.find(':')), 0)) return "неверный адрес «" + target + "»" + example;
    return "неверный порт в «" + target + "»" + example;
}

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
            if (cancelled) return time - cancelledAt > cancelGrace || interrupts > 1;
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
        std::cout << "Отправлено: " << Words::files(finished->count) << ", " << size(static_cast<double>(finished->total))
                  << "\n";
        return succeeded;
    }
    std::cerr << Terminal::printable(finished->status == JobStatus::cancelled ? "Отменено" : finished->error) << "\n";
    return failed;
}

int receive(Engine& engine, bool yes) {
    watchInterrupts();
    engine.start();
    Json state = engine.snapshot();
    printNotice(state);
    std::cout << "Жду передачи. Это устройство: " << state["me"].value("name", "") << " ("
              << state["me"].value("id", "") << "), порт " << engine.port() << "\n"
              << "Файлы сохраняются в " << state["settings"].value("folder", "") << "\n";
    std::cout.flush();

    std::set<std::string> known;
    for (const Json& entry : state["history"]) known.insert(textAt(entry, "id"));
    if (yes) {
        // Answer the moment an offer is listed rather than at the next poll:
        // the sender waits for this answer before its first byte.
        engine.attention = [&engine] {
            MainQueue::post([&engine] {
                for (Json now = engine.snapshot(); const Json* incoming = valueAt(now, "incoming"); now = engine.snapshot())
                    engine.answer(incoming->value("id", ""), true, false);
            });
        };
    }
    bool interactive = !yes && ::isatty(STDIN_FILENO);
    std::string asked;
    if (interactive && !readAnswers(engine, asked)) {
        std::cerr << noThread << "\n";
        return failed;
    }
    ProgressView view;
    for (;;) {
        MainQueue::runUntil([] { return stopRequested(); }, 200ms);
        if (stopRequested()) {
            view.end();
            stopReceiving(engine);
            return interrupted;
        }
        state = engine.snapshot();
        printNotice(state);
        if (const Json* incoming = valueAt(state, "incoming")) {
            std::string id = incoming->value("id", "");
            if (yes) {
                engine.answer(id, true, false);
            } else if (interactive && asked != id) {
                asked = id;
                view.end();
                std::cout << "\n" << Terminal::printable(incoming->value("peer", "")) << " отправляет "
                          << (incoming->value("text", false) ? "текст" : Words::files(incoming->value("count", 0)))
                          << ", " << size(incoming->value("total", 0.0)) << ". Код проверки " << incoming->value("code", "")
                          << "\n";
                for (const Json& file : (*incoming)["files"])
                    std::cout << "  " << Terminal::printable(file.value("name", "")) << "\n";
                std::cout << "Принять? [д]а / [н]ет / [в]сегда от этого устройства: " << std::flush;
            }
        }
        for (const Json& job : state["transfers"])
            if (std::optional<JobView> running = JobView::read(job); running && running->incoming()) view.show(*running);
        for (const Json& stored : state["history"]) {
            std::optional<JobView> entry = JobView::read(stored);
            if (!entry || !entry->incoming() || known.contains(entry->id)) continue;
            known.insert(entry->id);
            view.end();
            if (entry->status != JobStatus::done) {
                std::cout << "Не получено от " << Terminal::printable(entry->peer) << ": "
                          << (entry->status == JobStatus::cancelled ? "отменено" : entry->error) << "\n";
            } else if (entry->text) {
                std::cout << "Текст от " << Terminal::printable(entry->peer) << ":\n"
                          << Terminal::printable(engine.messageText(entry->id).value_or(""), true) << "\n";
            } else {
                for (const std::string& path : entry->saved) std::cout << Terminal::printable(path) << "\n";
            }
            std::cout.flush();
        }
    }
}

int peers(Engine& engine, double seconds) {
    watchInterrupts();
    engine.start();
    MainQueue::runUntil([] { return stopRequested(); }, std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
    if (stopRequested()) return interrupted;
    Json state = engine.snapshot();
    printNotice(state);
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
