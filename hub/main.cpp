// quorvel-hub: the account server that Quorvel's sign-in and device sync talk to.
#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/Certificate.h"
#include "hub/Limits.h"
#include "hub/Server.h"
#include "hub/Service.h"
#include "hub/Store.h"

namespace {

const char* const usage = R"(Использование: quorvel-hub КОМАНДА [ПАРАМЕТРЫ]

Сервер учётных записей Quorvel: вход, регистрация по приглашениям и
синхронизация списка своих устройств.

Команды:
  serve --data ПАПКА [--listen АДРЕС:ПОРТ] [--database URL]
        [--tls-cert ФАЙЛ --tls-key ФАЙЛ]
      Запускает сервер HTTPS на АДРЕС:ПОРТ (по умолчанию 127.0.0.1:8443;
      0.0.0.0:8443 — на всех адресах компьютера). При первом запуске
      создаёт в ПАПКЕ ключ и самоподписанный сертификат; --tls-cert и
      --tls-key задают свои (PEM). Печатает строки "url: ..." и
      "fingerprint: ..." — их значения и нужны для hub.json. Работает до
      Ctrl+C или SIGTERM.

  invite --data ПАПКА [--database URL] [--count N]
      Печатает N (по умолчанию 1, не больше 1000) новых одноразовых
      приглашений для регистрации.

Общие параметры:
  --data ПАПКА      папка сервера: сертификат, ключ и база SQLite
                    (ПАПКА/hub.sqlite3)
  --database URL    вместо SQLite — PostgreSQL: postgresql://...
  --help            эта справка

Подключить Quorvel к серверу: положите в ~/.config/Quorvel/hub.json строку
  {"url": "<url>", "fingerprint": "<fingerprint>"}
с напечатанными значениями и перезапустите Quorvel.
)";

int usageError(const std::string& message) {
    std::cerr << "quorvel-hub: " << message << "\nПодробнее: quorvel-hub --help\n";
    return 2;
}

struct Arguments {
    std::string command;
    std::map<std::string, std::string> options;
};

// "--name value" pairs after the command; nullopt for anything else.
std::optional<Arguments> parse(int argc, char** argv, std::string& problem) {
    Arguments parsed;
    parsed.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        if (name.rfind("--", 0) != 0 || i + 1 >= argc) {
            problem = "непонятный параметр «" + name + "»";
            return std::nullopt;
        }
        parsed.options[name] = argv[++i];
    }
    return parsed;
}

std::unique_ptr<Hub::Database> openDatabase(const Arguments& arguments, const std::filesystem::path& data) {
    auto url = arguments.options.find("--database");
    if (url == arguments.options.end()) return Hub::openSqlite(data / "hub.sqlite3");
    return Hub::openPostgres(url->second);
}

bool knownOptions(const Arguments& arguments, const std::vector<std::string>& known, std::string& problem) {
    for (const auto& [name, value] : arguments.options) {
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            problem = "неизвестный параметр «" + name + "» для «" + arguments.command + "»";
            return false;
        }
    }
    return true;
}

std::optional<std::pair<std::string, uint16_t>> listenAddress(const std::string& text) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    int number = std::stoi(port);
    if (number > 65535) return std::nullopt;
    return std::make_pair(host, static_cast<uint16_t>(number));
}

int serve(const Arguments& arguments, const std::filesystem::path& data) {
    auto listen = listenAddress(arguments.options.count("--listen") ? arguments.options.at("--listen")
                                                                     : "127.0.0.1:8443");
    if (!listen) return usageError("--listen ждёт АДРЕС:ПОРТ, например 127.0.0.1:8443");
    bool ownCertificate = arguments.options.count("--tls-cert") > 0;
    if (ownCertificate != (arguments.options.count("--tls-key") > 0)) {
        return usageError("--tls-cert и --tls-key задаются вместе");
    }
    Hub::TlsFiles tls = ownCertificate ? Hub::TlsFiles{arguments.options.at("--tls-cert"), arguments.options.at("--tls-key")}
                                       : Hub::ensureSelfSigned(data);
    std::string pin = Hub::fingerprint(tls.certificate);
    Hub::Store store(openDatabase(arguments, data));
    Hub::Service service(store);
    Hub::Server server(service, store, tls, listen->first, listen->second);
    std::cout << "url: " << server.url() << "\n" << "fingerprint: " << pin << std::endl;
    server.run();
    return 0;
}

int invite(const Arguments& arguments, const std::filesystem::path& data) {
    int count = 1;
    if (arguments.options.count("--count")) {
        const std::string& text = arguments.options.at("--count");
        if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
            (count = std::stoi(text)) < 1 || count > Hub::maxInvitesAtOnce) {
            return usageError("--count ждёт число от 1 до 1000");
        }
    }
    Hub::Store store(openDatabase(arguments, data));
    Hub::Service service(store);
    for (const std::string& code : service.invite(count)) std::cout << code << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    if (argc < 2) return usageError("не указана команда");
    std::string first = argv[1];
    if (first == "--help" || first == "-h") {
        std::cout << usage;
        return 0;
    }
    std::string problem;
    auto arguments = parse(argc, argv, problem);
    if (!arguments) return usageError(problem);
    if (arguments->command != "serve" && arguments->command != "invite") {
        return usageError("неизвестная команда «" + arguments->command + "»");
    }
    std::vector<std::string> known = {"--data", "--database"};
    if (arguments->command == "serve") known.insert(known.end(), {"--listen", "--tls-cert", "--tls-key"});
    if (arguments->command == "invite") known.push_back("--count");
    if (!knownOptions(*arguments, known, problem)) return usageError(problem);
    if (!arguments->options.count("--data")) return usageError("нужен --data ПАПКА");
    std::filesystem::path data = arguments->options.at("--data");
    try {
        std::filesystem::create_directories(data);
        // The folder holds the TLS key and the accounts' hashes.
        ::chmod(data.c_str(), 0700);
        return arguments->command == "serve" ? serve(*arguments, data) : invite(*arguments, data);
    } catch (const std::exception& failure) {
        std::cerr << "quorvel-hub: " << failure.what() << "\n";
        return 1;
    }
}
