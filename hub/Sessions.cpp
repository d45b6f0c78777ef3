/*
 * Sign-ins and item changes run through here inside a transaction the caller opens. A sign-in
 * holds the account's row before issue adds a session and trims the others. An item change calls
 * beginChange, writes the item, then calls finishChange, which relies on the row lock still being
 * held. A listing calls inUse alone with the time it has already read.
 */
#include "hub/Sessions.h"

#include <nlohmann/json.hpp>

#include "hub/Limits.h"
#include "hub/Secrets.h"

namespace Hub::Sessions {
namespace {

int64_t milliseconds(std::chrono::milliseconds duration) { return duration.count(); }

}  // namespace

bool lockAccount(Database& database, const std::string& login) {
    // SQLite has one writer at a time: the write transaction is the lock.
    const char* sql = database.kind() == Database::Kind::postgres ? "SELECT 1 FROM accounts WHERE login = $1 FOR UPDATE"
                                                                  : "SELECT 1 FROM accounts WHERE login = $1";
    return !database.query(sql, {login}).empty();
}

std::string issue(Database& database, const std::string& login, const std::string& device, int64_t now) {
    std::string token = Secrets::newToken();
    database.query("DELETE FROM tokens WHERE login = $1 AND used <= $2",
                   {login, now - milliseconds(tokenIdleLifetime)});
    // The device name is not checked for control characters, so it is stored as JSON text, where a
    // NUL becomes an escape.
    database.query("INSERT INTO tokens (token_hash, login, device_json, created, used) VALUES ($1, $2, $3, $4, $4)",
                   {Secrets::digest(token), login, nlohmann::json(device).dump(), now});
    // Runs after the insert, so the new session counts towards the limit. Age goes by creation,
    // not use: an old session goes first even if it was used a moment ago.
    database.query(
        "DELETE FROM tokens WHERE login = $1 AND token_hash NOT IN "
        "(SELECT token_hash FROM tokens WHERE login = $1 ORDER BY created DESC, token_hash LIMIT $2)",
        {login, maxTokensPerAccount});
    return token;
}

std::optional<Change> beginChange(Database& database, const std::string& token, int64_t now,
                                  const std::string& collection, const std::string& id) {
    std::string hash = Secrets::digest(token);
    int64_t idleSince = now - milliseconds(tokenIdleLifetime);
    // Locked for the sequence and the count only: the login, which the
    // account's sessions and items refer to, stays.
    const char* lock =
        database.kind() == Database::Kind::postgres
            ? "SELECT a.login, a.seq, a.items, t.used FROM tokens t JOIN accounts a ON a.login = t.login "
              "WHERE t.token_hash = $1 AND t.used > $2 FOR NO KEY UPDATE OF a"
            : "SELECT a.login, a.seq, a.items, t.used FROM tokens t JOIN accounts a ON a.login = t.login "
              "WHERE t.token_hash = $1 AND t.used > $2";
    // The item query finds the login through the token again, since the first answer is not back
    // when both are sent.
    auto found = database.queryEach(
        {Query{lock, {hash, idleSince}},
         Query{"SELECT deleted, seq FROM items WHERE login = (SELECT login FROM tokens WHERE token_hash = $1) "
               "AND collection = $2 AND id = $3",
               {hash, collection, id}}});
    const std::vector<Row>& account = found[0];
    if (account.empty()) {
        forgetIdle(database, hash, now);
        return std::nullopt;
    }
    // The result can be ignored: the query above already required a use later than the same idle
    // limit, so this can only refresh the time.
    inUse(database, hash, integer(account[0][3]), now);
    // A stored sequence of 41 makes this change 42. Nothing is written until finishChange, so a
    // refused change leaves 42 for the next one.
    Change change{*account[0][0], integer(account[0][1]) + 1, integer(account[0][2]), std::nullopt};
    const std::vector<Row>& item = found[1];
    if (!item.empty()) change.stored = Change::Stored{integer(item[0][0]) != 0, integer(item[0][1])};
    return change;
}

void finishChange(Database& database, const Change& change, int64_t items) {
    database.queue("UPDATE accounts SET seq = $2, items = $3 WHERE login = $1", {change.login, change.seq, items});
}

void forgetIdle(Database& database, const std::string& tokenHash, int64_t now) {
    database.query("DELETE FROM tokens WHERE token_hash = $1 AND used <= $2",
                   {tokenHash, now - milliseconds(tokenIdleLifetime)});
}

bool inUse(Database& database, const std::string& tokenHash, int64_t used, int64_t now) {
    if (used <= now - milliseconds(tokenIdleLifetime)) {
        database.query("DELETE FROM tokens WHERE token_hash = $1", {tokenHash});
        return false;
    }
    // Skipping recent uses saves a write per request, but the stored time may lag the real last
    // use by up to tokenUseRefresh.
    if (used <= now - milliseconds(tokenUseRefresh)) {
        database.query("UPDATE tokens SET used = $2 WHERE token_hash = $1", {tokenHash, now});
    }
    return true;
}

}  // namespace Hub::Sessions
