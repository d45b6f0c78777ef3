// The PostgreSQL store: a pool of connections, one short transaction per piece
// of work, so that several hub processes share one database without holding
// each other's rows for longer than one request.
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "hub/Limits.h"
#include "hub/Schema.h"
#include "hub/Store.h"

namespace Hub {
namespace {

using Clock = std::chrono::steady_clock;

// Waits between attempts to reach a database that does not answer: short at
// first, for a restart, then no more often than this.
constexpr std::chrono::milliseconds firstBackOff{100};
constexpr std::chrono::milliseconds longestBackOff{2000};
// Deadlocks and serialization failures the database resolved by undoing a
// transaction: it runs again up to this many times.
constexpr int maxConflictRuns = 5;

int64_t millisecondsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::chrono::seconds roundedUp(Clock::duration wait) {
    auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
    return std::max(seconds, std::chrono::seconds(1));
}

class PooledStore final : public Store {
public:
    PooledStore(PostgresAddress address, bool waitForIt) : address_(std::move(address)) {
        auto wait = firstBackOff;
        for (;;) {
            try {
                auto database = openPostgres(address_);
                ensureSchema(*database, millisecondsNow());
                idle_.push_back(std::move(database));
                open_ = 1;
                return;
            } catch (const ConnectionLost& failure) {
                if (!waitForIt) throw;
                std::cerr << "quorvel-hub: база данных не отвечает, новая попытка через "
                          << std::chrono::duration<double>(wait).count() << " с: " << failure.what() << std::flush;
            }
            std::this_thread::sleep_for(wait);
            wait = std::min(wait * 2, longestBackOff);
        }
    }

    Figures figures() override {
        std::lock_guard lock(mutex_);
        Figures figures;
        figures.limit = maxDatabaseConnections;
        figures.connections = open_;
        figures.busy = open_ - idle_.size();
        figures.waiting = waiting_;
        figures.reconnects = reconnects_;
        figures.conflicts = conflicts_;
        return figures;
    }

    Database::Kind kind() const override { return Database::Kind::postgres; }

private:
    enum class Stage { working, committing };

    void submit(const std::function<void(Database&)>& work, Repeat repeat, Scope scope) override {
        bool transaction = scope == Scope::transaction;
        bool repeated = false;
        int conflicts = 0;
        // Bounded: each lap either ends or drops a connection of the pool,
        // and the pool is made again from empty at most once per lap.
        for (size_t lap = 0; lap <= 2 * maxDatabaseConnections + maxConflictRuns + 2; ++lap) {
            std::unique_ptr<Database> database = acquire();
            Stage stage = Stage::working;
            try {
                // Sent with the work's first statement.
                if (transaction) database->queue("BEGIN");
                work(*database);
                stage = Stage::committing;
                if (transaction) database->execute("COMMIT");
                release(std::move(database));
                return;
            } catch (const ConnectionLost& failure) {
                lost();
                // Nothing of a transaction that broke before its COMMIT was
                // sent is kept: any work may run again.
                if (transaction && stage == Stage::working) continue;
                if (repeat == Repeat::safe && !repeated) {
                    repeated = true;
                    continue;
                }
                throw StoreUnavailable(failure.what(), roundedUp(backOff_));
            } catch (const TransactionConflict&) {
                rollBack(std::move(database), transaction);
                countConflict();
                if (++conflicts < maxConflictRuns) continue;
                throw;
            } catch (...) {
                rollBack(std::move(database), transaction);
                throw;
            }
        }
        throw StoreUnavailable("нет связи с базой данных", roundedUp(backOff_));
    }

    // An idle connection, or a new one while the pool is below its limit.
    std::unique_ptr<Database> acquire() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        bool free =
            freed_.wait_for(lock, maxDatabaseWait, [&] { return !idle_.empty() || open_ < maxDatabaseConnections; });
        --waiting_;
        if (!free) throw StoreUnavailable("все соединения с базой данных заняты", roundedUp(maxDatabaseWait));
        if (!idle_.empty()) {
            auto database = std::move(idle_.back());
            idle_.pop_back();
            return database;
        }
        auto now = Clock::now();
        if (now < nextAttempt_) throw StoreUnavailable("нет связи с базой данных", roundedUp(nextAttempt_ - now));
        ++open_;
        lock.unlock();
        try {
            auto database = openPostgres(address_);
            lock.lock();
            if (broken_) ++reconnects_;
            broken_ = false;
            backOff_ = firstBackOff;
            return database;
        } catch (const ConnectionLost& failure) {
            lock.lock();
            --open_;
            nextAttempt_ = Clock::now() + backOff_;
            auto wait = backOff_;
            backOff_ = std::min(backOff_ * 2, longestBackOff);
            freed_.notify_all();
            throw StoreUnavailable(failure.what(), roundedUp(wait));
        }
    }

    void release(std::unique_ptr<Database> database) {
        {
            std::lock_guard lock(mutex_);
            idle_.push_back(std::move(database));
        }
        freed_.notify_one();
    }

    // The connection broke: the others, made to the same server, most likely
    // broke with it (a restart), and are made again when next needed.
    void lost() {
        std::deque<std::unique_ptr<Database>> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(idle_);
            open_ -= dropped.size() + 1;
            broken_ = true;
        }
        freed_.notify_all();
    }

    void rollBack(std::unique_ptr<Database> database, bool transaction) {
        try {
            if (transaction) database->execute("ROLLBACK");
        } catch (const std::exception&) {
            lost();
            return;
        }
        release(std::move(database));
    }

    void countConflict() {
        std::lock_guard lock(mutex_);
        ++conflicts_;
    }

    const PostgresAddress address_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::deque<std::unique_ptr<Database>> idle_;
    size_t open_ = 0;
    size_t waiting_ = 0;
    uint64_t reconnects_ = 0;
    uint64_t conflicts_ = 0;
    bool broken_ = false;
    std::chrono::milliseconds backOff_ = firstBackOff;
    Clock::time_point nextAttempt_;
};

}  // namespace

std::unique_ptr<Store> Store::postgres(const PostgresAddress& address, bool waitForIt) {
    return std::make_unique<PooledStore>(address, waitForIt);
}

}  // namespace Hub
