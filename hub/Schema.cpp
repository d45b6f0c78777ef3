#include "hub/Schema.h"

namespace Hub {
namespace {

// 1: the first hub's tables (no "schema" table). 2: tokens remember their
// last use, invitations their making, sign-in attempts are counted per login
// and address, and deleted items no longer count toward an account's cap.
// 3: the listing's index of items by sequence number is partial.
constexpr int64_t currentVersion = 3;

// Strings that may hold any character (blobs, device names) are kept as their
// JSON text, so that a NUL, which PostgreSQL's text cannot hold, arrives intact.
const char* const tables = R"(
CREATE TABLE schema (version BIGINT NOT NULL);
CREATE TABLE invites (
    code_hash TEXT PRIMARY KEY,
    used BIGINT NOT NULL DEFAULT 0,
    created BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE accounts (
    login TEXT PRIMARY KEY,
    key_hash TEXT NOT NULL,
    seq BIGINT NOT NULL DEFAULT 0,
    items BIGINT NOT NULL DEFAULT 0,
    created BIGINT NOT NULL
);
CREATE TABLE tokens (
    token_hash TEXT PRIMARY KEY,
    login TEXT NOT NULL REFERENCES accounts (login),
    device_json TEXT NOT NULL,
    created BIGINT NOT NULL,
    used BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX tokens_by_login ON tokens (login, created);
CREATE TABLE items (
    login TEXT NOT NULL REFERENCES accounts (login),
    collection TEXT NOT NULL,
    id TEXT NOT NULL,
    blob_json TEXT NOT NULL,
    updated BIGINT NOT NULL,
    deleted BIGINT NOT NULL,
    seq BIGINT NOT NULL,
    PRIMARY KEY (login, collection, id)
);
)";

// For the listing only. Every item's number is above 0, yet only a query that
// says so (the listing does) can use this index: one looking up an item by
// its key always goes by the primary key. A planner that knows nothing of how
// items spread (a new database, or an account far larger than the average)
// costs both indexes alike and picks this one, and then every PUT and DELETE
// reads all of the account's items in the collection.
const char* const itemsBySeq = "CREATE INDEX items_by_seq ON items (login, collection, seq) WHERE seq > 0";

// Failed sign-ins: one row per login and client address, and one per login
// with the empty address for the count across all addresses.
const char* const signInAttempts = R"(
CREATE TABLE sign_in_attempts (
    login TEXT NOT NULL,
    address TEXT NOT NULL,
    started BIGINT NOT NULL,
    count BIGINT NOT NULL,
    PRIMARY KEY (login, address)
);
CREATE INDEX sign_in_attempts_by_start ON sign_in_attempts (started);
)";

bool hasTable(Database& database, const char* name) {
    const char* sql = database.kind() == Database::Kind::sqlite
                          ? "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = $1"
                          : "SELECT 1 FROM pg_tables WHERE schemaname = current_schema() AND tablename = $1";
    return !database.query(sql, {std::string(name)}).empty();
}

void upgradeFromFirst(Database& database, int64_t now) {
    // Sessions of the earlier hub did not record their use: each gets a full
    // idle period from now on.
    database.execute("ALTER TABLE tokens ADD COLUMN used BIGINT NOT NULL DEFAULT 0");
    database.query("UPDATE tokens SET used = $1", {now});
    database.execute("ALTER TABLE invites ADD COLUMN created BIGINT NOT NULL DEFAULT 0");
    database.execute("DROP TABLE failures");
    database.execute(signInAttempts);
    database.execute(
        "UPDATE accounts SET items = (SELECT COUNT(*) FROM items "
        "WHERE items.login = accounts.login AND items.deleted = 0)");
    database.execute("CREATE TABLE schema (version BIGINT NOT NULL)");
    database.execute("INSERT INTO schema (version) VALUES (2)");
}

void upgradeFromSecond(Database& database) {
    database.execute("DROP INDEX items_by_seq");
    database.execute(itemsBySeq);
    database.execute("UPDATE schema SET version = 3");
}

int64_t version(Database& database) { return integer(database.query("SELECT MAX(version) FROM schema")[0][0]); }

}  // namespace

void ensureSchema(Database& database, int64_t now) {
    bool sqlite = database.kind() == Database::Kind::sqlite;
    database.execute(sqlite ? "BEGIN IMMEDIATE" : "BEGIN");
    try {
        // Held to the commit: a second hub starting at the same moment waits
        // here and then finds the tables made.
        if (!sqlite) database.execute("SELECT pg_advisory_xact_lock(7340171)");
        if (!hasTable(database, "accounts")) {
            database.execute(tables);
            database.execute(itemsBySeq);
            database.execute(signInAttempts);
            database.query("INSERT INTO schema (version) VALUES ($1)", {currentVersion});
        } else {
            if (!hasTable(database, "schema")) upgradeFromFirst(database, now);
            int64_t found = version(database);
            if (found > currentVersion) {
                throw DatabaseError("база записана более новой версией quorvel-hub; обновите эту");
            }
            if (found == 2) upgradeFromSecond(database);
        }
        database.execute("COMMIT");
    } catch (...) {
        try {
            database.execute("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
}

}  // namespace Hub
