#pragma once
// The hub's store: the work of any number of request threads runs as short
// transactions on the database, each piece of work all or nothing. A caller
// returns only after its transaction has committed, so an answered write
// survives a crash.
//
// SQLite (one machine): one connection on a thread of its own runs the queued
// work in batches, one transaction and one flush to disk per batch, each piece
// inside a savepoint of its own so that one failing request undoes only itself.
// PostgreSQL (several hub processes on one database): a pool of connections,
// one transaction per piece of work; a lost connection is made again with
// back-off, while the requests meanwhile hear StoreUnavailable.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "hub/Database.h"

namespace Hub {

// The database cannot be reached now; the request may be sent again after
// `retryAfter`.
class StoreUnavailable : public DatabaseError {
public:
    StoreUnavailable(const std::string& reason, std::chrono::seconds retryAfter)
        : DatabaseError(reason), retryAfter(retryAfter) {}
    std::chrono::seconds retryAfter;
};

class Store {
public:
    // Whether work may run a second time when its connection broke during the
    // commit (or half-way, outside a transaction), not knowing whether the
    // first run was kept: yes for work whose second run changes nothing more
    // (reads, storing the same value again). A transaction that broke before
    // its commit left nothing behind and always runs again.
    enum class Repeat { unsafe, safe };

    // The pool as /metrics shows it.
    struct Figures {
        size_t limit = 0;        // connections at most
        size_t connections = 0;  // open to the database
        size_t busy = 0;         // running work now
        size_t waiting = 0;      // work waiting for a connection (SQLite: for the next batch)
        uint64_t reconnects = 0;
        uint64_t conflicts = 0;  // transactions the database undid and that ran again
    };

    // Makes the schema when missing, brings an older one up to date, then is
    // ready for work.
    static std::unique_ptr<Store> sqlite(const std::filesystem::path& file);
    // With `waitForIt` (a server), waits for the database with back-off,
    // telling standard error, until it answers, instead of giving up while it
    // is still starting; otherwise (a command) throws ConnectionLost at once.
    static std::unique_ptr<Store> postgres(const PostgresAddress& address, bool waitForIt);
    // For tests: a store over a database already opened.
    static std::unique_ptr<Store> batching(std::unique_ptr<Database> database);

    virtual ~Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Runs `work(database)` in a transaction and returns its result once that
    // is committed. Rethrows what `work` threw (its changes undone),
    // StoreUnavailable when the database cannot be reached, or DatabaseError.
    template <typename Work>
    auto run(Work work, Repeat repeat = Repeat::unsafe) -> std::invoke_result_t<Work, Database&> {
        return perform(work, repeat, Scope::transaction);
    }
    // As run, for work that reads, and whose writes, if any, stand each on
    // their own (a session's last use): on PostgreSQL each statement commits
    // by itself, which spares a transaction's two round trips. Repeated once
    // when the connection broke.
    template <typename Work>
    auto read(Work work) -> std::invoke_result_t<Work, Database&> {
        return perform(work, Repeat::safe, Scope::statements);
    }

    // As run, for work whose statements on PostgreSQL go in one
    // Database::queryEach, which runs them as one transaction and commits it
    // with their answer (or which brings its own BEGIN and COMMIT, and its
    // ROLLBACK when it fails): one round trip in all. Repeated once when the
    // connection broke.
    template <typename Work>
    auto runAtOnce(Work work) -> std::invoke_result_t<Work, Database&> {
        return perform(work, Repeat::safe, Scope::statements);
    }

    virtual Figures figures() = 0;
    virtual Database::Kind kind() const = 0;

protected:
    enum class Scope { transaction, statements };

    Store() = default;
    // Runs `work` in a committed transaction (again after a connection broke
    // before the commit; after one broke during it, only with Repeat::safe), or with Scope::statements in as many as it
    // has statements; `work` may be called again after its changes were undone.
    virtual void submit(const std::function<void(Database&)>& work, Repeat repeat, Scope scope) = 0;

private:
    template <typename Work>
    auto perform(Work& work, Repeat repeat, Scope scope) -> std::invoke_result_t<Work, Database&> {
        using Result = std::invoke_result_t<Work, Database&>;
        if constexpr (std::is_void_v<Result>) {
            submit([&](Database& database) { work(database); }, repeat, scope);
        } else {
            std::optional<Result> result;
            submit([&](Database& database) { result.emplace(work(database)); }, repeat, scope);
            return std::move(*result);
        }
    }
};

}  // namespace Hub
