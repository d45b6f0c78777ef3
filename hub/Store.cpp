#include "hub/Store.h"

#include "hub/Limits.h"

namespace Hub {
namespace {

// The same statements for SQLite and PostgreSQL. Strings that may hold any
// character (blobs, device names) are kept as their JSON text, so that a NUL,
// which PostgreSQL's text cannot hold, arrives intact.
const char* const schema = R"(
CREATE TABLE IF NOT EXISTS invites (
    code_hash TEXT PRIMARY KEY,
    used BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS accounts (
    login TEXT PRIMARY KEY,
    key_hash TEXT NOT NULL,
    seq BIGINT NOT NULL DEFAULT 0,
    items BIGINT NOT NULL DEFAULT 0,
    created BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
    token_hash TEXT PRIMARY KEY,
    login TEXT NOT NULL REFERENCES accounts (login),
    device_json TEXT NOT NULL,
    created BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_by_login ON tokens (login, created);
CREATE TABLE IF NOT EXISTS items (
    login TEXT NOT NULL REFERENCES accounts (login),
    collection TEXT NOT NULL,
    id TEXT NOT NULL,
    blob_json TEXT NOT NULL,
    updated BIGINT NOT NULL,
    deleted BIGINT NOT NULL,
    seq BIGINT NOT NULL,
    PRIMARY KEY (login, collection, id)
);
CREATE INDEX IF NOT EXISTS items_by_seq ON items (login, collection, seq);
CREATE TABLE IF NOT EXISTS failures (
    login TEXT NOT NULL,
    at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS failures_by_login ON failures (login, at);
CREATE INDEX IF NOT EXISTS failures_by_time ON failures (at);
)";

}  // namespace

struct Store::Job {
    std::function<void(Database&)> work;
    std::exception_ptr failure;
    bool done = false;
};

Store::Store(std::unique_ptr<Database> database) : database_(std::move(database)) {
    database_->execute(schema);
    thread_ = std::thread([this] { commitLoop(); });
}

Store::~Store() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    thread_.join();
}

void Store::submit(std::function<void(Database&)> work) {
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    std::unique_lock lock(mutex_);
    queue_.push_back(job);
    queued_.notify_all();
    queued_.wait(lock, [&] { return job->done; });
    if (job->failure) std::rethrow_exception(job->failure);
}

Store::Figures Store::figures() {
    std::lock_guard lock(mutex_);
    return Figures{1, running_ ? 1u : 0u, queue_.size()};
}

void Store::commitLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        std::deque<std::shared_ptr<Job>> batch;
        while (!queue_.empty() && batch.size() < maxCommitBatch) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        running_ = true;
        lock.unlock();
        runBatch(batch);
        lock.lock();
        running_ = false;
        for (auto& job : batch) job->done = true;
        queued_.notify_all();
    }
}

void Store::runBatch(std::deque<std::shared_ptr<Job>>& batch) {
    try {
        // IMMEDIATE: the write lock is taken at once, so the batch cannot
        // fail half-way for a reader that upgraded first.
        database_->execute(database_->kind() == Database::Kind::sqlite ? "BEGIN IMMEDIATE" : "BEGIN");
    } catch (...) {
        for (auto& job : batch) job->failure = std::current_exception();
        return;
    }
    for (auto& job : batch) {
        try {
            database_->execute("SAVEPOINT request");
            job->work(*database_);
            database_->execute("RELEASE SAVEPOINT request");
        } catch (...) {
            job->failure = std::current_exception();
            try {
                database_->execute("ROLLBACK TO SAVEPOINT request");
                database_->execute("RELEASE SAVEPOINT request");
            } catch (...) {
                // The transaction itself broke; the commit below fails the rest.
            }
        }
    }
    try {
        database_->execute("COMMIT");
    } catch (...) {
        auto failure = std::current_exception();
        for (auto& job : batch) {
            if (!job->failure) job->failure = failure;
        }
        try {
            database_->execute("ROLLBACK");
        } catch (...) {
        }
    }
}

}  // namespace Hub
