#include <libpq-fe.h>

#include "hub/Database.h"
#include "platform/Owned.h"

namespace Hub {
namespace {

using Result = Owned<PGresult, PQclear>;

// SQLSTATE disk_full.
const char* const diskFull = "53100";

class PostgresDatabase final : public Database {
public:
    explicit PostgresDatabase(const std::string& url) : connection_(PQconnectdb(url.c_str())) {
        if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) {
            throw DatabaseError(std::string("postgresql: ") +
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
        Result result(PQexecParams(connection_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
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
    void check(PGresult* result) {
        ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
        std::string message = std::string("postgresql: ") + PQerrorMessage(connection_.get());
        const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        if (state && std::string(state) == diskFull) throw StorageFullError(message);
        throw DatabaseError(message);
    }

    Owned<PGconn, PQfinish> connection_;
};

}  // namespace

std::unique_ptr<Database> openPostgres(const std::string& url) { return std::make_unique<PostgresDatabase>(url); }

}  // namespace Hub
