// quorvel-cli: the Engine without a window, for servers, scripts and tests.
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "engine/Target.h"
#include "platform/Heap.h"

namespace {

const char* const usage = R"(Использование: quorvel-cli [--resources ПАПКА] КОМАНДА [АРГУМЕНТЫ]

Обмен файлами и текстами с устройствами Zint поблизости, без окна.

Команды:
  bridge
      Запускает обмен и принимает команды страницы построчно в JSON на
      стандартном входе: {"method": ..., "args": {...}, "seq": N}. Ответы
      {"seq": N, "result": ...} или {"seq": N, "error": "..."} и события
      {"event": ..., "payload": ...} идут на стандартный выход, по одному
      объекту в строке. Дополнительный метод "add" с "paths" (список путей)
      добавляет файлы к выбранным. Конец входа завершает программу.

  send [--wait СЕКУНДЫ] УСТРОЙСТВО ФАЙЛ...
      Отправляет файлы и папки (папка уходит zip-архивом) устройству.
      УСТРОЙСТВО: идентификатор из "quorvel-cli peers" или IPv4-адрес
      (можно с портом: 192.168.0.5:53531). Ждёт появления устройства до
      --wait секунд (по умолчанию 15). Показывает ход передачи и код
      проверки. Ctrl+C отменяет передачу и сообщает об этом получателю.

  receive [--yes]
      Ждёт входящие передачи, пока его не прервут (Ctrl+C). Доверенные
      устройства и все устройства при включённой настройке "acceptAll"
      принимаются без вопроса; о прочих спрашивает в терминале, а с --yes
      принимает всё. Печатает, куда легли файлы, и полученные тексты.
      Ctrl+C отклоняет ждущие ответа предложения, отменяет идущий приём и
      сообщает об этом отправителям; второй Ctrl+C завершает сразу.

  peers [--wait СЕКУНДЫ]
      Слушает сеть --wait секунд (по умолчанию 4) и печатает найденные
      устройства: идентификатор, связь, адрес и имя.

Коды возврата: 0 — готово, 1 — передача не удалась (получатель отклонил
или не ответил, устройство не найдено или пропало), 2 — неверный вызов,
130 — прервано Ctrl+C.

Общие параметры:
  --resources ПАПКА   папка ресурсов приложения (hub.json)
  --help              эта справка
  --version           версия программы

Переменная ZINT_SUPPORT отделяет экземпляр: свой ключ устройства, свои
настройки и своё хранилище учётных данных, так что несколько экземпляров
работают рядом.
)";

std::filesystem::path defaultResources(const char* argv0) {
    std::error_code ignored;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ignored);
    if (exe.empty()) exe = argv0;
    std::filesystem::path installed = exe.parent_path().parent_path() / "share" / "quorvel";
    if (std::filesystem::exists(installed, ignored)) return installed;
    return QUORVEL_RESOURCES_DIR;
}

// A waiting time in seconds: a finite, non-negative number; nothing else.
// Waits longer than a year are cut to a year, so that the time arithmetic
// stays in range.
std::optional<double> seconds(const std::string& text) {
    try {
        size_t used = 0;
        double value = std::stod(text, &used);
        if (used != text.size() || !std::isfinite(value) || value < 0) return std::nullopt;
        return std::min(value, 365.0 * 24 * 3600);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

int fail(const std::string& message) {
    std::cerr << "quorvel-cli: " << message << "\n"
              << "Подробнее: quorvel-cli --help\n";
    return 2;
}

// What the command line asks for.
struct Call {
    std::string command;
    std::vector<std::string> operands;
    double wait = -1;  // not given
    bool yes = false;
};

// Moves what follows the command into `call` (thousands of file names are
// not copied); an exit status when the program ends here (--help, or an
// option it cannot take).
std::optional<int> readOptions(std::vector<std::string>& args, Call& call) {
    call.operands.reserve(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--wait") {
            if (i + 1 >= args.size()) return fail("после --wait укажите число секунд");
            std::optional<double> given = seconds(args[++i]);
            if (!given) return fail("--wait ждёт число секунд, а не «" + args[i] + "»");
            call.wait = *given;
        } else if (args[i] == "--yes" || args[i] == "-y") {
            call.yes = true;
        } else if (args[i] == "--help" || args[i] == "-h") {
            std::cout << usage;
            return 0;
        } else {
            call.operands.push_back(std::move(args[i]));
        }
    }
    return std::nullopt;
}

// A call that cannot run is said before anything starts; a mistyped
// address too, rather than waited for.
std::optional<int> check(const Call& call) {
    const std::string& command = call.command;
    if (command != "bridge" && command != "send" && command != "receive" && command != "peers")
        return fail("неизвестная команда «" + command + "»");
    if (command == "send" && call.operands.size() < 2) return fail("укажите устройство и хотя бы один файл");
    if (command == "send") {
        if (std::optional<std::string> problem = Target::problem(call.operands[0])) return fail(*problem);
    }
    if (command != "send" && !call.operands.empty()) return fail("лишний аргумент «" + call.operands[0] + "»");
    return std::nullopt;
}

int run(Engine& engine, const Call& call) {
    if (call.command == "bridge") return Commands::bridge(engine);
    if (call.command == "receive") return Commands::receive(engine, call.yes);
    if (call.command == "peers") return Commands::peers(engine, call.wait < 0 ? 4 : call.wait);
    return Commands::send(engine, call.operands[0], std::span(call.operands).subspan(1),
                          call.wait < 0 ? 15 : call.wait);
}

}  // namespace

int main(int argc, char** argv) {
    // A send of thousands of files touches thousands of fresh pages for
    // their names before its first byte goes, and a receiver as many for
    // the offer, the records and the frames of such a batch, each page a
    // fault of its own: their heap is made of large pages before any of it.
    const int commandAt = argc > 3 && std::strcmp(argv[1], "--resources") == 0 ? 3 : 1;
    const char* command = commandAt < argc ? argv[commandAt] : "";
    if (std::strcmp(command, "send") == 0 || std::strcmp(command, "receive") == 0) Heap::preferLargePages(64 << 20);
    std::setlocale(LC_ALL, "");
    std::vector<std::string> args(argv + 1, argv + argc);
    std::filesystem::path resources = defaultResources(argv[0]);
    if (args.size() >= 2 && args[0] == "--resources") {
        resources = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return fail("не указана команда");
    Call call;
    call.command = args[0];
    args.erase(args.begin());
    if (call.command == "--help" || call.command == "-h" || call.command == "help") {
        std::cout << usage;
        return 0;
    }
    if (call.command == "--version" || call.command == "-V") {
        std::cout << "quorvel-cli " << QUORVEL_VERSION << "\n";
        return 0;
    }
    if (std::optional<int> ended = readOptions(args, call)) return *ended;
    if (std::optional<int> ended = check(call)) return *ended;

    int status = 0;
    {
        Engine engine(EngineOptions::fromEnvironment(resources));
        status = run(engine, call);
    }
    // Connection and probe threads are detached and may still be winding
    // down; leave without running static destructors under them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
