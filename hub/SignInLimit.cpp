#include "hub/SignInLimit.h"

#include "hub/Limits.h"
#include "hub/Sockets.h"

namespace Hub::SignInLimit {
namespace {

// The count across addresses has the empty address; a client address is never
// empty. Rows are always taken in that order: first the login's, then its
// address's.
const std::string everywhere;
// Whom a count belongs to: the client's network. An address the request did
// not tell (tests) still gets a count of its own.
std::string addressKey(const std::string& address) { return address.empty() ? "-" : Sockets::network(address); }

int64_t windowStart(int64_t now) {
    return now - std::chrono::duration_cast<std::chrono::milliseconds>(failedLoginWindow).count();
}

// One statement: a count past its window starts again at one; a count at its
// limit is left alone and returns no row.
bool count(Database& database, const std::string& login, const std::string& address, int64_t now, int64_t limit) {
    auto rows = database.query(
        "INSERT INTO sign_in_attempts (login, address, started, count) VALUES ($1, $2, $3, 1) "
        "ON CONFLICT (login, address) DO UPDATE SET "
        "started = CASE WHEN sign_in_attempts.started <= $4 THEN $3 ELSE sign_in_attempts.started END, "
        "count = CASE WHEN sign_in_attempts.started <= $4 THEN 1 ELSE sign_in_attempts.count + 1 END "
        "WHERE sign_in_attempts.started <= $4 OR sign_in_attempts.count < $5 "
        "RETURNING count",
        {login, address, now, windowStart(now), limit});
    return !rows.empty();
}

}  // namespace

bool reserve(Database& database, const std::string& login, const std::string& address, int64_t now) {
    return count(database, login, everywhere, now, maxFailedLoginsFromAll) &&
           count(database, login, addressKey(address), now, maxFailedLogins);
}

void release(Database& database, const std::string& login, const std::string& address) {
    database.query("UPDATE sign_in_attempts SET count = count - 1 WHERE login = $1 AND address = $2 AND count > 0",
                   {login, everywhere});
    database.query("DELETE FROM sign_in_attempts WHERE login = $1 AND address = $2", {login, addressKey(address)});
}

void forgetOld(Database& database, int64_t now) {
    // Rows another transaction holds are left for the next time, so that this
    // sweep never waits for, or deadlocks with, a sign-in.
    const char* sql = database.kind() == Database::Kind::postgres
                          ? "DELETE FROM sign_in_attempts WHERE ctid IN (SELECT ctid FROM sign_in_attempts "
                            "WHERE started <= $1 FOR UPDATE SKIP LOCKED)"
                          : "DELETE FROM sign_in_attempts WHERE started <= $1";
    database.query(sql, {windowStart(now)});
}

}  // namespace Hub::SignInLimit
