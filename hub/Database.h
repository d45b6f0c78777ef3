#pragma once
// One connection to the hub's store, SQLite or PostgreSQL, behind the same
// small interface, so that the store's SQL is written once. Statements use
// $1, $2, ... for their parameters in both; every value comes back as text.
//
// A Database is used by one thread at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace Hub {

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The disk under the database is full: the request may succeed later, once
// the operator has made room.
class StorageFullError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// The connection broke, or could not be made: whatever was sent on it may or
// may not have been done.
class ConnectionLost : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// The database undid the whole transaction to break a deadlock or a
// serialization conflict; running it again is always safe.
class TransactionConflict : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

using Value = std::variant<std::nullptr_t, int64_t, std::string>;
using Row = std::vector<std::optional<std::string>>;

struct Query {
    std::string sql;
    std::vector<Value> parameters;
};

class Database {
public:
    enum class Kind { sqlite, postgres };

    virtual ~Database() = default;
    virtual Kind kind() const = 0;
    // Runs statements without parameters (the schema, BEGIN, COMMIT, ...).
    virtual void execute(const std::string& sql) = 0;
    // Runs one statement; the rows it returns, if any. Throws DatabaseError.
    virtual std::vector<Row> query(const std::string& sql, const std::vector<Value>& parameters = {}) = 0;
    // A statement whose rows nobody reads, inside a transaction: PostgreSQL
    // sends it with the next `query` or `execute` (the commit at the latest),
    // all in one round trip, and that call throws its error; SQLite runs it
    // at once.
    virtual void queue(const std::string& sql, const std::vector<Value>& parameters = {}) = 0;
    // Runs the queued statements, then each of `queries` in turn; the rows of
    // each of `queries`. PostgreSQL sends them all in one round trip; each
    // statement still starts once the one before it has ended, its locks
    // taken, and sees what that one waited for. Outside a transaction,
    // PostgreSQL runs them as one of their own, committed with their answer;
    // an error undoes them all.
    virtual std::vector<std::vector<Row>> queryEach(const std::vector<Query>& queries) = 0;
};

// The file is made when missing; the journal is written ahead and every
// commit reaches the disk before it returns. An existing file of zero bytes is
// refused: it is what a failed copy or a full disk leaves, and starting it as
// an empty hub would sign every client out.
std::unique_ptr<Database> openSqlite(const std::filesystem::path& file);
// Copies the SQLite database `from` into the new file `to` while other
// processes go on writing to it (SQLite's online backup): `to` appears whole,
// or not at all.
void backupSqlite(const std::filesystem::path& from, const std::filesystem::path& to);

// Where PostgreSQL is: a libpq connection string or URL (postgresql://...),
// and a password kept out of it (empty: the URL's own, or libpq's PGPASSWORD
// and ~/.pgpass).
struct PostgresAddress {
    std::string url;
    std::string password;
};
// Whether a connection string or URL carries a password of its own.
bool showsPassword(const std::string& url);
// Throws ConnectionLost when the server cannot be reached.
std::unique_ptr<Database> openPostgres(const PostgresAddress& address);

// A text column as a number; DatabaseError when it is not one.
int64_t integer(const std::optional<std::string>& column);

}  // namespace Hub
