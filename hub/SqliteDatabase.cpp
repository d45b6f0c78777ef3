/*
 * Runs SQL over one SQLite connection behind the Database interface, handing back columns as
 * optional text and turning error codes into exceptions. A query takes its statement from a cache
 * keyed by the SQL text, binds parameters by name, then steps until no row is left. The connection
 * is opened without a mutex of its own, so callers on several threads must take turns. Beside it,
 * a backup copies a whole database through a temporary file, and a strict parser turns text
 * columns back into integers.
 */
#include <sqlite3.h>

#include <charconv>
#include <map>

#include "hub/Database.h"
#include "platform/Owned.h"

namespace Hub {
namespace {

using Statement = Owned<sqlite3_stmt, sqlite3_finalize>;

class SqliteDatabase final : public Database {
public:
    explicit SqliteDatabase(const std::filesystem::path& file) {
        // The error code overloads let a missing file pass without an exception, as SQLite creates
        // it below. A file of zero bytes is refused, because SQLite would take it for a valid new
        // database and start empty.
        std::error_code unknown;
        if (std::filesystem::is_regular_file(file, unknown) && std::filesystem::file_size(file, unknown) == 0) {
            throw DatabaseError("файл базы «" + file.string() +
                                "» пуст (0 байт): так бывает после неудачного копирования или на полном диске. "
                                "Восстановите его из резервной копии; чтобы начать с пустой базой, удалите его");
        }
        sqlite3* opened = nullptr;
        int status = sqlite3_open_v2(file.c_str(), &opened,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        // Owned before the status is checked: a failed open usually still gives a handle, which
        // carries the error text and must be closed.
        connection_.reset(opened);
        if (status != SQLITE_OK) fail("open " + file.string());
        sqlite3_busy_timeout(connection_.get(), 5000);
        // foreign_keys belongs to the connection, not to the file, so it has to be set on every
        // open; synchronous=FULL syncs the WAL at each commit.
        execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
    }

    Kind kind() const override { return Kind::sqlite; }

    void execute(const std::string& sql) override {
        char* message = nullptr;
        int status = sqlite3_exec(connection_.get(), sql.c_str(), nullptr, nullptr, &message);
        if (status != SQLITE_OK) {
            std::string reason = message ? message : "unknown";
            sqlite3_free(message);
            raise(status, "sqlite: " + reason);
        }
    }

    // Nothing is deferred here: the statement runs at once, its rows are dropped and its error is
    // thrown from this call.
    void queue(const std::string& sql, const std::vector<Value>& parameters) override { query(sql, parameters); }

    std::vector<std::vector<Row>> queryEach(const std::vector<Query>& queries) override {
        std::vector<std::vector<Row>> results;
        for (const Query& asked : queries) results.push_back(query(asked.sql, asked.parameters));
        return results;
    }

    std::vector<Row> query(const std::string& sql, const std::vector<Value>& parameters) override {
        sqlite3_stmt* statement = prepared(sql);
        sqlite3_reset(statement);
        // A reset keeps old bindings, so without this a parameter left out of this call would
        // reuse the value of an earlier one.
        sqlite3_clear_bindings(statement);
        for (size_t i = 0; i < parameters.size(); ++i) bind(statement, i + 1, parameters[i]);
        std::vector<Row> rows;
        for (;;) {
            int status = sqlite3_step(statement);
            if (status == SQLITE_DONE) break;
            if (status != SQLITE_ROW) {
                sqlite3_reset(statement);
                fail("step");
            }
            Row row;
            for (int column = 0, count = sqlite3_column_count(statement); column < count; ++column) {
                // The text call comes first, since it may convert the value, and the byte count
                // then measures the converted text: integer 42 gives "42" and 2.
                auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                if (text) {
                    row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column))));
                } else {
                    row.emplace_back(std::nullopt);
                }
            }
            rows.push_back(std::move(row));
        }
        sqlite3_reset(statement);
        return rows;
    }

private:
    [[noreturn]] void fail(const std::string& context) {
        raise(sqlite3_errcode(connection_.get()), "sqlite " + context + ": " + sqlite3_errmsg(connection_.get()));
    }

    [[noreturn]] static void raise(int status, const std::string& message) {
        // Extended codes keep the primary code in the low byte: 266 & 0xff is 10, SQLITE_IOERR.
        if ((status & 0xff) == SQLITE_FULL) throw StorageFullError(message);
        throw DatabaseError(message);
    }

    // Statements are prepared once and kept: the store runs a handful of them
    // over and over.
    sqlite3_stmt* prepared(const std::string& sql) {
        auto found = statements_.find(sql);
        if (found != statements_.end()) return found->second.get();
        sqlite3_stmt* made = nullptr;
        if (sqlite3_prepare_v3(connection_.get(), sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                               &made, nullptr) != SQLITE_OK) {
            fail("prepare");
        }
        statements_.emplace(sql, Statement(made));
        return made;
    }

    // Parameters are named $1, $2, ... as in PostgreSQL; SQLite numbers named
    // parameters by first appearance, so each is looked up by its name.
    void bind(sqlite3_stmt* statement, size_t number, const Value& value) {
        // In "a = $2 AND b = $1" SQLite gives $2 the index 1, so parameter number 2 binds at 1.
        // Index 0 means that the SQL does not mention the name, and the value is skipped.
        int index = sqlite3_bind_parameter_index(statement, ("$" + std::to_string(number)).c_str());
        if (index == 0) return;
        int status = SQLITE_OK;
        if (std::holds_alternative<int64_t>(value)) {
            status = sqlite3_bind_int64(statement, index, std::get<int64_t>(value));
        } else if (std::holds_alternative<std::string>(value)) {
            const std::string& text = std::get<std::string>(value);
            status = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            status = sqlite3_bind_null(statement, index);
        }
        if (status != SQLITE_OK) fail("bind");
    }

    // Declared before the statements and so destroyed after them: sqlite3_close refuses a
    // connection that still has unfinalized statements.
    Owned<sqlite3, sqlite3_close> connection_;
    std::map<std::string, Statement> statements_;
};

}  // namespace

std::unique_ptr<Database> openSqlite(const std::filesystem::path& file) {
    return std::make_unique<SqliteDatabase>(file);
}

void backupSqlite(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!std::filesystem::is_regular_file(from)) throw DatabaseError("нет файла базы «" + from.string() + "»");
    if (std::filesystem::exists(to)) throw DatabaseError("файл «" + to.string() + "» уже есть; выберите другое имя");
    // The copy grows under a name of its own, hub.db.part for hub.db, and takes the final name
    // only when complete.
    std::filesystem::path part = to;
    part += ".part";
    sqlite3* opened = nullptr;
    sqlite3_open_v2(from.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
    Owned<sqlite3, sqlite3_close> source(opened);
    opened = nullptr;
    sqlite3_open_v2(part.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Owned<sqlite3, sqlite3_close> target(opened);
    auto failed = [&](sqlite3* connection) {
        std::string reason = connection ? sqlite3_errmsg(connection) : "out of memory";
        std::filesystem::remove(part);
        return DatabaseError("резервная копия не сделана: " + reason);
    };
    if (!source || !target) throw failed(source ? target.get() : source.get());
    sqlite3_busy_timeout(source.get(), 5000);
    // One step copies every page inside one read transaction, so that the
    // copy is one moment of the store, and writers in WAL mode go on meanwhile.
    sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
    if (!backup) throw failed(target.get());
    int stepped = sqlite3_backup_step(backup, -1);
    // Finished before the result is checked, so the backup object is freed on both paths; its
    // error stays on the target connection.
    sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE) throw failed(target.get());
    // The copy is a single file: no journal beside it to carry along.
    if (sqlite3_exec(target.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw failed(target.get());
    }
    target.reset();
    std::filesystem::rename(part, to);
}

int64_t integer(const std::optional<std::string>& column) {
    int64_t value = 0;
    if (!column) throw DatabaseError("an integer column is NULL");
    // from_chars stops at the first character that does not fit a number, so "12a" fails the end
    // check; an empty text or a value beyond 64 bits sets the error.
    auto [end, error] = std::from_chars(column->data(), column->data() + column->size(), value);
    if (error != std::errc() || end != column->data() + column->size()) {
        throw DatabaseError("not an integer: " + *column);
    }
    return value;
}

}  // namespace Hub
