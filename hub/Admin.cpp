/*
 * Lists and changes accounts and invitations for an operator at a terminal. Each command does its
 * database work inside a callback passed to the store, and prints only after that callback's
 * result is back. The commands that change something return 1 when there was nothing they could
 * act on, and 0 otherwise. Logins go through the same normalisation before they reach a query.
 */
#include "hub/Admin.h"

#include <ctime>

#include "hub/Secrets.h"
#include "hub/Service.h"
#include "hub/Sessions.h"

namespace Hub::Admin {
namespace {

// How many hex digits of an invitation's hash stand for it in the list.
constexpr size_t inviteIdLength = 12;

// Takes milliseconds since the epoch and drops the fraction of a minute: 90000 prints as
// 1970-01-01 00:01 UTC. Zero and negative values stand for no time and print as a dash.
std::string utc(int64_t milliseconds) {
    if (milliseconds <= 0) return "—";
    std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

bool hexDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

int listAccounts(Store& store, std::ostream& out) {
    auto rows = store.read([](Database& database) {
        return database.query(
            "SELECT login, created, items, "
            "(SELECT COUNT(*) FROM tokens WHERE tokens.login = accounts.login), "
            "(SELECT MAX(used) FROM tokens WHERE tokens.login = accounts.login) "
            "FROM accounts ORDER BY login");
    });
    out << "логин\tсоздана\tзаписей\tсеансов\tпоследний вход\n";
    for (const Row& row : rows) {
        // The last column is null when the account has no tokens, since MAX over no rows gives
        // NULL, so it is tested before conversion.
        out << *row[0] << "\t" << utc(integer(row[1])) << "\t" << *row[2] << "\t" << *row[3] << "\t"
            << (row[4] ? utc(integer(row[4])) : "—") << "\n";
    }
    return 0;
}

int deleteAccount(Store& store, const std::string& given, std::ostream& out) {
    std::string login = Service::normalLogin(given);
    bool found = store.run([&](Database& database) {
        // A false result leaves the callback before any row is deleted, and becomes exit status 1
        // below.
        if (!Sessions::lockAccount(database, login)) return false;
        database.query("DELETE FROM tokens WHERE login = $1", {login});
        database.query("DELETE FROM items WHERE login = $1", {login});
        database.query("DELETE FROM sign_in_attempts WHERE login = $1", {login});
        database.query("DELETE FROM accounts WHERE login = $1", {login});
        return true;
    });
    if (!found) {
        out << "Учётной записи «" << login << "» нет\n";
        return 1;
    }
    out << "Учётная запись «" << login << "» удалена вместе с её записями и сеансами\n";
    return 0;
}

int signOutEverywhere(Store& store, const std::string& given, std::ostream& out) {
    std::string login = Service::normalLogin(given);
    auto ended = store.run([&](Database& database) -> std::optional<size_t> {
        if (!Sessions::lockAccount(database, login)) return std::nullopt;
        // RETURNING gives one row per deleted token, so the row count is the number of sessions
        // ended. An account with no sessions gives 0, which stays distinct from the nullopt of a
        // missing account.
        return database.query("DELETE FROM tokens WHERE login = $1 RETURNING login", {login}).size();
    });
    if (!ended) {
        out << "Учётной записи «" << login << "» нет\n";
        return 1;
    }
    out << "Завершено сеансов: " << *ended << "; каждому устройству «" << login << "» нужно войти заново\n";
    return 0;
}

int listInvites(Store& store, std::ostream& out) {
    auto rows = store.read([](Database& database) {
        // An unused invitation has 0 in used, so sorting by that column puts the unused ones
        // first.
        return database.query("SELECT code_hash, created, used FROM invites ORDER BY used, created, code_hash");
    });
    out << "id\tсоздано\tиспользовано\n";
    for (const Row& row : rows) {
        int64_t used = integer(row[2]);
        out << row[0]->substr(0, inviteIdLength) << "\t" << utc(integer(row[1])) << "\t" << (used ? utc(used) : "нет")
            << "\n";
    }
    return 0;
}

int revokeInvite(Store& store, const std::string& codeOrId, std::ostream& out) {
    // An id is a prefix of the hash; anything else is taken as the code itself.
    bool byId = codeOrId.size() == inviteIdLength && hexDigits(codeOrId);
    // An id such as 0123456789ab becomes the prefix pattern 0123456789ab%. A code is hashed first,
    // because only hashes are stored to compare with.
    std::string pattern = byId ? codeOrId + "%" : Secrets::digest(codeOrId);
    auto revoked = store.run([&](Database& database) -> int {
        auto rows = database.query("SELECT code_hash, used FROM invites WHERE code_hash LIKE $1", {pattern});
        // The callback returns 1 for revoked and -1 for already used. Any other number is the
        // count of matches: none, or several sharing a prefix, and then nothing is deleted.
        if (rows.size() != 1) return static_cast<int>(rows.size());
        if (integer(rows[0][1]) != 0) return -1;
        // Deletes by the full hash just read, not by the pattern, so exactly the row that was
        // checked goes.
        database.query("DELETE FROM invites WHERE code_hash = $1", {*rows[0][0]});
        return 1;
    });
    if (revoked == 1) {
        out << "Приглашение отозвано\n";
        return 0;
    }
    out << (revoked == -1 ? "Этим приглашением уже воспользовались\n" : "Такого приглашения нет\n");
    return 1;
}

}  // namespace Hub::Admin
