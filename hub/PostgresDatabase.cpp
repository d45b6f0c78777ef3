#include <libpq-fe.h>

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
        PQsetNoticeProcessor(connection_.get(), [](void*, const char*) {}, nullptr);
    }

    Kind kind() const override { return Kind::postgres; }

    void execute(const std::string& sql) override {
        Result result(PQexec(connection_.get(), sql.c_str()));
        check(result.get());
    }

    std::vector<Row> query(const std::string& sql, const std::vector<Value>& parameters) override {
        std::vector<std::string> texts;
        texts.reserve(parameters.size());
        std::vector<const char*> values;
        for (const Value& value : parameters) {
            if (std::holds_alternative<int64_t>(value)) {
                texts.push_back(std::to_string(std::get<int64_t>(value)));
            } else if (std::holds_alternative<std::string>(value)) {
                texts.push_back(std::get<std::string>(value));
            } else {
                texts.emplace_back();
            }
        }
        for (size_t i = 0; i < parameters.size(); ++i) {
            values.push_back(std::holds_alternative<std::nullptr_t>(parameters[i]) ? nullptr : texts[i].c_str());
        }
        Result result(PQexecPrepared(connection_.get(), prepared(sql).c_str(), static_cast<int>(values.size()),
                                     values.data(), nullptr, nullptr, 0));
        check(result.get());
        std::vector<Row> rows;
        int columns = PQnfields(result.get());
        for (int row = 0, count = PQntuples(result.get()); row < count; ++row) {
            Row made;
            for (int column = 0; column < columns; ++column) {
                if (PQgetisnull(result.get(), row, column)) {
                    made.emplace_back(std::nullopt);
                } else {
                    made.emplace_back(std::string(PQgetvalue(result.get(), row, column),
                                                  static_cast<size_t>(PQgetlength(result.get(), row, column))));
                }
            }
            rows.push_back(std::move(made));
        }
        return rows;
    }

private:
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
