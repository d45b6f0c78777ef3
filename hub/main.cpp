// quorvel-hub: the account server that Quorvel's sign-in and device sync talk to.
#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/Admin.h"
#include "hub/Certificate.h"
#include "hub/DataFolder.h"
#include "hub/Invitation.h"
#include "hub/Limits.h"
#include "hub/Server.h"
#include "hub/Service.h"
#include "hub/Store.h"

namespace {

// Printed as it stands, so the commands, defaults and limits named here must be kept in step by
// hand with the command table and the checks below.
const char* const usage = R"(Использование: quorvel-hub КОМАНДА [ПАРАМЕТРЫ]

Сервер учётных записей Quorvel: вход, регистрация по приглашениям и
синхронизация списка своих устройств.

Команды:
  serve --data ПАПКА [--listen АДРЕС:ПОРТ] [--tls-cert ФАЙЛ --tls-key ФАЙЛ]
      Запускает сервер HTTPS на АДРЕС:ПОРТ (по умолчанию 127.0.0.1:8443;
      0.0.0.0:8443 — на всех адресах компьютера). При первом запуске
      создаёт в ПАПКЕ ключ и самоподписанный сертификат; --tls-cert и
      --tls-key задают свои (PEM). Печатает строки "url: ..." и
      "fingerprint: ..." — их значения и нужны для hub.json. Работает до
      Ctrl+C или SIGTERM. С PostgreSQL ждёт базу, пока та не ответит.
      Третья строка — адрес с отпечатком: её вставляют в Quorvel
      (Настройки → Аккаунт), чтобы войти с ещё одного компьютера.

  invite [--count N]
      Печатает N (по умолчанию 1, не больше 1000) новых одноразовых
      приглашений для регистрации, а рядом (в поток ошибок, если задана
      --data) — для каждого строку приглашения с адресом сервера и
      отпечатком: её вставляют в Quorvel, и регистрация откроется с уже
      введённым кодом.
  invites
      Список приглашений: id, когда создано, использовано ли.
  revoke-invite --invite КОД|ID
      Отзывает неиспользованное приглашение.

  accounts
      Список учётных записей.
  delete-account --login ЛОГИН
      Удаляет учётную запись с её записями и сеансами.
  sign-out --login ЛОГИН
      Завершает все сеансы учётной записи: каждому устройству нужно
      войти заново.

  backup --to ФАЙЛ
      Копирует базу SQLite в ФАЙЛ, не останавливая сервер.

Общие параметры:
  --data ПАПКА      папка сервера: сертификат, ключ и база SQLite
                    (ПАПКА/hub.sqlite3); с --database нужна только serve
  --database URL    вместо SQLite — PostgreSQL: postgresql://...
  --database-password-file ФАЙЛ
                    пароль PostgreSQL из первой строки ФАЙЛА; или из
                    переменной окружения QUORVEL_HUB_DATABASE_PASSWORD
                    (в URL пароль виден всем в списке процессов)
  --help            эта справка

Подключить Quorvel к серверу: вставьте строку приглашения (или адрес с
отпечатком) в Настройки → Аккаунт. Или положите в ~/.config/Quorvel/hub.json
  {"url": "<url>", "fingerprint": "<fingerprint>"}
с напечатанными значениями и перезапустите Quorvel.
)";

// Exit status 2 means a command line that cannot be used; a failure while the command runs gives 1
// from main. The message goes to standard error, which leaves standard output to results.
int usageError(const std::string& message) {
    std::cerr << "quorvel-hub: " << message << "\nПодробнее: quorvel-hub --help\n";
    return 2;
}

// Option names keep their leading "--" as keys, and every value stays text until the command that
// needs it checks it.
struct Arguments {
    std::string command;
    std::map<std::string, std::string> options;
};

// "--name value" pairs after the command; nullopt for anything else.
std::optional<Arguments> parse(int argc, char** argv, std::string& problem) {
    // argv[1] must exist; main has checked argc before calling.
    Arguments parsed;
    parsed.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        // Each option needs a value after it, so a trailing "--count" is refused. The value itself
        // is not looked at: in "--data --login" the folder is named "--login".
        if (name.rfind("--", 0) != 0 || i + 1 >= argc) {
            problem = "непонятный параметр «" + name + "»";
            return std::nullopt;
        }
        // An option given twice keeps its last value.
        parsed.options[name] = argv[++i];
    }
    return parsed;
}

// nullopt means that the option was not given; an option given as an empty string comes back as an
// empty string.
std::optional<std::string> option(const Arguments& arguments, const char* name) {
    auto found = arguments.options.find(name);
    if (found == arguments.options.end()) return std::nullopt;
    return found->second;
}

// The password of --database from a file or the environment, never the command line.
std::string databasePassword(const Arguments& arguments) {
    // The file wins over the environment. Reading one line leaves out its newline; a file with
    // nothing in it fails here, while an unset variable below just gives an empty password.
    if (auto file = option(arguments, "--database-password-file")) {
        std::ifstream in(*file);
        std::string password;
        if (!in || !std::getline(in, password)) throw std::runtime_error("не читается файл пароля «" + *file + "»");
        return password;
    }
    const char* variable = std::getenv("QUORVEL_HUB_DATABASE_PASSWORD");
    return variable ? variable : "";
}

// `data` may be null only when --database is given, as the SQLite path is built from it; main
// demands --data in the other case.
std::unique_ptr<Hub::Store> openStore(const Arguments& arguments, const Hub::DataFolder* data) {
    auto url = option(arguments, "--database");
    if (!url) return Hub::Store::sqlite(data->path() / "hub.sqlite3");
    // Only a warning: the URL is still used as given.
    if (Hub::showsPassword(*url)) {
        std::cerr << "quorvel-hub: пароль в --database виден всем в списке процессов; храните его в файле "
                     "(--database-password-file) или в QUORVEL_HUB_DATABASE_PASSWORD\n";
    }
    // Only the server waits for a database that is still starting; the other commands fail at
    // once, so that a person at the terminal gets an answer.
    return Hub::Store::postgres({*url, databasePassword(arguments)}, arguments.command == "serve");
}

// Refuses options that exist but belong to another command, as in "accounts --count 5". The map is
// sorted, so the first unknown name in that order is the one reported.
bool knownOptions(const Arguments& arguments, const std::vector<std::string>& known, std::string& problem) {
    for (const auto& [name, value] : arguments.options) {
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            problem = "неизвестный параметр «" + name + "» для «" + arguments.command + "»";
            return false;
        }
    }
    return true;
}

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:8443" gives host
// "::1" and port 8443. An empty host, as in ":8443", is refused.
std::optional<std::pair<std::string, uint16_t>> listenAddress(const std::string& text) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string port = text.substr(colon + 1);
    // Five digits at most keep the number within 99999, so stoi cannot overflow; the check after
    // it then refuses 65536 and above. Port 0 passes.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    int number = std::stoi(port);
    if (number > 65535) return std::nullopt;
    return std::make_pair(host, static_cast<uint16_t>(number));
}

// Checks its options before it locks the folder, makes a certificate or opens the store, so a
// usage error leaves all of these untouched.
int serve(const Arguments& arguments, Hub::DataFolder& data) {
    auto listen = listenAddress(option(arguments, "--listen").value_or("127.0.0.1:8443"));
    if (!listen) return usageError("--listen ждёт АДРЕС:ПОРТ, например 127.0.0.1:8443");
    auto certificate = option(arguments, "--tls-cert");
    auto key = option(arguments, "--tls-key");
    if (certificate.has_value() != key.has_value()) return usageError("--tls-cert и --tls-key задаются вместе");
    // SQLite is one process's store; PostgreSQL's servers may share a folder.
    if (!option(arguments, "--database")) data.lockForServing();
    Hub::TlsFiles tls = certificate ? Hub::TlsFiles{*certificate, *key} : Hub::ensureSelfSigned(data.path());
    // Taken from the certificate that will be served, whether it was given or self-signed, because
    // clients compare against this value.
    std::string pin = Hub::fingerprint(tls.certificate);
    // The service and the server hold on to what is declared above them, so this order also makes
    // them go first at the end, before the store.
    auto store = openStore(arguments, &data);
    Hub::Service service(*store);
    Hub::Server server(service, *store, tls, listen->first, listen->second);
    const std::string address = Hub::Invitation::addressLine(server.url(), pin);
    // Kept in the folder for a later invite command, which runs as a process of its own and reads
    // the address from there. Nothing is kept or printed if making the server above threw.
    Hub::Invitation::remember(data.path(), address);
    // std::endl flushes the three lines before run() blocks; otherwise a script reading them
    // through a pipe could wait for as long as the server runs.
    std::cout << "url: " << server.url() << "\n"
              << "fingerprint: " << pin << "\n"
              << address << std::endl;
    server.run();
    return 0;
}

int invite(const Arguments& arguments, Hub::Store& store, const Hub::DataFolder* data) {
    int count = 1;
    if (auto text = option(arguments, "--count")) {
        // The order of the conditions matters: stoi sees only one to four digits, so it neither
        // throws nor overflows, and `count` is set before the upper limit is compared. "0" is
        // refused by the lower limit, "12x" by the digit check.
        if (text->empty() || text->size() > 4 || text->find_first_not_of("0123456789") != std::string::npos ||
            (count = std::stoi(*text)) < 1 || count > Hub::maxInvitesAtOnce) {
            return usageError("--count ждёт число от 1 до 1000");
        }
    }
    Hub::Service service(store);
    const std::vector<std::string> codes = service.invite(count);
    for (const std::string& code : codes) std::cout << code << "\n";
    // Flushed before anything goes to standard error, so that on a terminal the codes come out
    // ahead of the invitation lines.
    std::cout.flush();
    if (!data) return 0;
    // Beside the codes, on the stream people read and scripts leave alone.
    const auto address = Hub::Invitation::remembered(data->path());
    // Not an error: the codes are already made and printed, and they work without the line, so the
    // status stays 0.
    if (!address) {
        std::cerr << "Строки приглашения появятся здесь, когда сервер хоть раз запустится (quorvel-hub serve).\n";
        return 0;
    }
    std::cerr << "Строка приглашения для Quorvel (Настройки → Аккаунт):\n";
    for (const std::string& code : codes) std::cerr << *address << " " << code << "\n";
    return 0;
}

// Opens no Store: the copy is made over connections of its own, straight from the file in the
// folder.
int backup(const Arguments& arguments, const Hub::DataFolder& data) {
    if (option(arguments, "--database")) {
        return usageError("backup копирует базу SQLite; базу PostgreSQL копирует pg_dump");
    }
    auto to = option(arguments, "--to");
    if (!to) return usageError("нужен --to ФАЙЛ");
    Hub::backupSqlite(data.path() / "hub.sqlite3", *to);
    std::cout << "Копия базы сохранена в «" << *to << "»\n";
    return 0;
}

// The options each command takes besides --data, --database and its password.
const std::map<std::string, std::vector<std::string>> commands = {
    {"serve", {"--listen", "--tls-cert", "--tls-key"}},
    {"invite", {"--count"}},
    {"invites", {}},
    {"revoke-invite", {"--invite"}},
    {"accounts", {}},
    {"delete-account", {"--login"}},
    {"sign-out", {"--login"}},
    {"backup", {"--to"}},
};

// `data` must be filled for serve and backup, which dereference it unchecked; main makes sure of
// that.
int runCommand(const Arguments& arguments, std::optional<Hub::DataFolder>& data) {
    const std::string& command = arguments.command;
    if (command == "serve") return serve(arguments, *data);
    if (command == "backup") return backup(arguments, *data);
    // Checked before the store is opened, so that a forgotten --login neither creates a database
    // file nor connects to a server. `at` cannot throw, as main has found the command in the same
    // table.
    for (const char* needed : {"--login", "--invite"}) {
        const auto& known = commands.at(command);
        if (std::find(known.begin(), known.end(), needed) != known.end() && !option(arguments, needed)) {
            return usageError(std::string("нужен ") + needed);
        }
    }
    auto store = openStore(arguments, data ? &*data : nullptr);
    if (command == "invite") return invite(arguments, *store, data ? &*data : nullptr);
    if (command == "invites") return Hub::Admin::listInvites(*store, std::cout);
    if (command == "revoke-invite") return Hub::Admin::revokeInvite(*store, *option(arguments, "--invite"), std::cout);
    if (command == "accounts") return Hub::Admin::listAccounts(*store, std::cout);
    if (command == "delete-account") return Hub::Admin::deleteAccount(*store, *option(arguments, "--login"), std::cout);
    // Reached by sign-out, the one command left. A command added to the table needs a branch of
    // its own above, or it would end up here.
    return Hub::Admin::signOutEverywhere(*store, *option(arguments, "--login"), std::cout);
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    if (argc < 2) return usageError("не указана команда");
    std::string first = argv[1];
    // Help is recognised only as the first argument; after a command, a lone "--help" is an option
    // without a value and is refused.
    if (first == "--help" || first == "-h") {
        std::cout << usage;
        return 0;
    }
    std::string problem;
    auto arguments = parse(argc, argv, problem);
    if (!arguments) return usageError(problem);
    auto command = commands.find(arguments->command);
    if (command == commands.end()) return usageError("неизвестная команда «" + arguments->command + "»");
    std::vector<std::string> known = {"--data", "--database", "--database-password-file"};
    known.insert(known.end(), command->second.begin(), command->second.end());
    if (!knownOptions(*arguments, known, problem)) return usageError(problem);
    bool needsFolder =
        arguments->command == "serve" || arguments->command == "backup" || !arguments->options.count("--database");
    if (needsFolder && !arguments->options.count("--data")) return usageError("нужен --data ПАПКА");
    try {
        // Lives here rather than in runCommand because the command borrows it by reference and
        // pointer; it must outlast the store and the server.
        std::optional<Hub::DataFolder> data;
        if (auto folder = option(*arguments, "--data")) data.emplace(*folder);
        return runCommand(*arguments, data);
    } catch (const std::exception& failure) {
        std::cerr << "quorvel-hub: " << failure.what() << "\n";
        return 1;
    }
}
