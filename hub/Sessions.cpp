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
    database.query("INSERT INTO tokens (token_hash, login, device_json, created, used) VALUES ($1, $2, $3, $4, $4)",
                   {Secrets::digest(token), login, nlohmann::json(device).dump(), now});
    database.query(
        "DELETE FROM tokens WHERE login = $1 AND token_hash NOT IN "
        "(SELECT token_hash FROM tokens WHERE login = $1 ORDER BY created DESC, token_hash LIMIT $2)",
        {login, maxTokensPerAccount});
    return token;
}

std::optional<Change> beginChange(Database& database, const std::string& token, int64_t now) {
    std::string hash = Secrets::digest(token);
    auto rows = database.query(
        "UPDATE accounts SET seq = seq + 1 WHERE login = "
        "(SELECT login FROM tokens WHERE token_hash = $1 AND used > $2) "
        "RETURNING login, seq, items, (SELECT used FROM tokens WHERE token_hash = $1)",
        {hash, now - milliseconds(tokenIdleLifetime)});
    if (rows.empty() || !rows[0][0]) {
        database.query("DELETE FROM tokens WHERE token_hash = $1 AND used <= $2",
                       {hash, now - milliseconds(tokenIdleLifetime)});
        return std::nullopt;
    }
    inUse(database, hash, integer(rows[0][3]), now);
    return Change{*rows[0][0], integer(rows[0][1]), integer(rows[0][2])};
}

bool inUse(Database& database, const std::string& tokenHash, int64_t used, int64_t now) {
    if (used <= now - milliseconds(tokenIdleLifetime)) {
        database.query("DELETE FROM tokens WHERE token_hash = $1", {tokenHash});
        return false;
    }
    if (used <= now - milliseconds(tokenUseRefresh)) {
        database.query("UPDATE tokens SET used = $2 WHERE token_hash = $1", {tokenHash, now});
    }
    return true;
}

}  // namespace Hub::Sessions
