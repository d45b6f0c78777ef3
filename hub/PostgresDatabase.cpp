#include <libpq-fe.h>

#include <exception>
#include <map>
#include <string_view>
#include <vector>

#include "hub/Database.h"
#include "platform/Owned.h"

namespace Hub {
namespace {

using Result = Owned<PGresult, PQclear>;

// SQLSTATE disk_full.
const char* const diskFull = "53100";
// How long a connection attempt may take before the start or the request
// behind it hears that the database is not there.
const char* const connectSeconds = "5";
// A database host that vanished (power lost, cable pulled) is noticed within
// about a minute instead of the system's two hours of TCP silence.
const char* const keepaliveIdleSeconds = "30";
const char* const keepaliveIntervalSeconds = "10";
const char* const keepaliveProbes = "3";

class PostgresDatabase final : public Database {
public:
    explicit PostgresDatabase(const PostgresAddress& address) {
        // Keys before "dbname" are defaults the URL may override; the password
        // after it wins over one written in the URL.
        std::vector<const char*> keys = {"connect_timeout", "keepalives_idle", "keepalives_interval",
                                         "keepalives_count", "dbname"};
        std::vector<const char*> values = {connectSeconds, keepaliveIdleSeconds, keepaliveIntervalSeconds,
                                           keepaliveProbes, address.url.c_str()};
        if (!address.password.empty()) {
            keys.push_back("password");
            values.push_back(address.password.c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        connection_.reset(PQconnectdbParams(keys.data(), values.data(), 1));
        if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) {
            throw ConnectionLost(std::string("postgresql: ") +
                                 (connection_ ? PQerrorMessage(connection_.get()) : "out of memory"));
        }
        // Notices (such as "relation already exists, skipping") are not the
        // hub's log.
        PQsetNoticeProcessor(
            connection_.get(), [](void*, const char*) {}, nullptr);
    }

    Kind kind() const override { return Kind::postgres; }

    void execute(const std::string& sql) override {
        if (!queued_.empty()) {
            send({Statement{sql, {}, {}}});
            return;
        }
        Result result(PQexec(connection_.get(), sql.c_str()));
        check(result.get());
    }

    std::vector<Row> query(const std::string& sql, const std::vector<Value>& parameters) override {
        Statement statement{sql, texts(parameters), parameters};
        if (!queued_.empty()) return std::move(send({std::move(statement)}).back());
        std::vector<const char*> values = pointers(statement);
        Result result(PQexecPrepared(connection_.get(), prepared(sql).c_str(), static_cast<int>(values.size()),
                                     values.data(), nullptr, nullptr, 0));
        check(result.get());
        return rows(result.get());
    }

    void queue(const std::string& sql, const std::vector<Value>& parameters) override {
        queued_.push_back(Statement{sql, texts(parameters), parameters});
    }

    std::vector<std::vector<Row>> queryEach(const std::vector<Query>& queries) override {
        std::vector<Statement> asked;
        for (const Query& query : queries)
            asked.push_back(Statement{query.sql, texts(query.parameters), query.parameters});
        return send(std::move(asked));
    }

private:
    // A statement with its parameters as text; no parameters and none given
    // (BEGIN, COMMIT) goes unprepared.
    struct Statement {
        std::string sql;
        std::vector<std::string> texts;
        std::vector<Value> parameters;
    };

    static std::vector<std::string> texts(const std::vector<Value>& parameters) {
        std::vector<std::string> texts;
        texts.reserve(parameters.size());
        for (const Value& value : parameters) {
            if (std::holds_alternative<int64_t>(value)) {
                texts.push_back(std::to_string(std::get<int64_t>(value)));
            } else if (std::holds_alternative<std::string>(value)) {
                texts.push_back(std::get<std::string>(value));
            } else {
                texts.emplace_back();
            }
        }
        return texts;
    }

    static std::vector<const char*> pointers(const Statement& statement) {
        std::vector<const char*> values;
        for (size_t i = 0; i < statement.parameters.size(); ++i) {
            bool null = std::holds_alternative<std::nullptr_t>(statement.parameters[i]);
            values.push_back(null ? nullptr : statement.texts[i].c_str());
        }
        return values;
    }

    static std::vector<Row> rows(PGresult* result) {
        std::vector<Row> rows;
        int columns = PQnfields(result);
        for (int row = 0, count = PQntuples(result); row < count; ++row) {
            Row made;
            for (int column = 0; column < columns; ++column) {
                if (PQgetisnull(result, row, column)) {
                    made.emplace_back(std::nullopt);
                } else {
                    made.emplace_back(std::string(PQgetvalue(result, row, column),
                                                  static_cast<size_t>(PQgetlength(result, row, column))));
                }
            }
            rows.push_back(std::move(made));
        }
        return rows;
    }

    // The queued statements and then `asked` in one pipeline: one round trip.
    // The rows of each of `asked`; the first error of any of them is thrown
    // once all their results are read, which leaves the connection ready for a
    // ROLLBACK.
    std::vector<std::vector<Row>> send(std::vector<Statement> asked) {
        std::vector<Statement> statements;
        statements.swap(queued_);
        size_t first = statements.size();
        for (Statement& statement : asked) statements.push_back(std::move(statement));
        // Prepared before the pipeline, which takes no PQprepare of its own.
        for (const Statement& statement : statements) {
            if (!statement.parameters.empty()) prepared(statement.sql);
        }
        PGconn* connection = connection_.get();
        if (!PQenterPipelineMode(connection)) lostNow();
        for (const Statement& statement : statements) sendOne(statement);
        if (!PQpipelineSync(connection)) lostNow();
        std::exception_ptr failure;
        std::vector<std::vector<Row>> found(statements.size() - first);
        for (size_t i = 0; i < statements.size(); ++i) {
            Result result(PQgetResult(connection));
            if (!result) lostNow();
            ExecStatusType status = PQresultStatus(result.get());
            if (status != PGRES_PIPELINE_ABORTED && !failure) {
                try {
                    check(result.get());
                    if (i >= first) found[i - first] = rows(result.get());
                } catch (const ConnectionLost&) {
                    throw;
                } catch (const DatabaseError&) {
                    failure = std::current_exception();
                }
            }
            // Each statement's results end with a null.
            while (Result(PQgetResult(connection))) {
            }
        }
        Result sync(PQgetResult(connection));
        if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || !PQexitPipelineMode(connection)) lostNow();
        if (failure) std::rethrow_exception(failure);
        return found;
    }

    void sendOne(const Statement& statement) {
        std::vector<const char*> values = pointers(statement);
        // A statement without parameters (BEGIN, COMMIT) goes unprepared.
        int sent =
            statement.parameters.empty()
                ? PQsendQueryParams(connection_.get(), statement.sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)
                : PQsendQueryPrepared(connection_.get(), prepared(statement.sql).c_str(),
                                      static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
        if (!sent) lostNow();
    }

    [[noreturn]] void lostNow() {
        throw ConnectionLost(std::string("postgresql: ") + PQerrorMessage(connection_.get()));
    }

    // Statements are parsed and planned once per connection and kept: the
    // store runs a handful of them over and over.
    const std::string& prepared(const std::string& sql) {
        auto found = statements_.find(sql);
        if (found != statements_.end()) return found->second;
        std::string name = "s" + std::to_string(statements_.size());
        Result result(PQprepare(connection_.get(), name.c_str(), sql.c_str(), 0, nullptr));
        check(result.get());
        return statements_.emplace(sql, std::move(name)).first->second;
    }

    void check(PGresult* result) {
        ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
        std::string message = std::string("postgresql: ") + PQerrorMessage(connection_.get());
        const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        std::string code = state ? state : "";
        // Class 08 is a broken connection, 57P a server shutting down or
        // starting; both mean this connection is of no further use.
        if (PQstatus(connection_.get()) != CONNECTION_OK || code.rfind("08", 0) == 0 || code.rfind("57P", 0) == 0) {
            throw ConnectionLost(message);
        }
        if (code == diskFull) throw StorageFullError(message);
        if (code == "40P01" || code == "40001") throw TransactionConflict(message);
        throw DatabaseError(message);
    }

    Owned<PGconn, PQfinish> connection_;
    std::map<std::string, std::string> statements_;
    std::vector<Statement> queued_;
};

}  // namespace

bool showsPassword(const std::string& url) {
    PQconninfoOption* options = PQconninfoParse(url.c_str(), nullptr);
    if (!options) return false;
    bool shown = false;
    for (PQconninfoOption* option = options; option->keyword; ++option) {
        if (std::string_view(option->keyword) == "password" && option->val && *option->val) shown = true;
    }
    PQconninfoFree(options);
    return shown;
}

std::unique_ptr<Database> openPostgres(const PostgresAddress& address) {
    return std::make_unique<PostgresDatabase>(address);
}

}  // namespace Hub
