#include "hub/Store.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "hub/Limits.h"
#include "hub/Schema.h"

namespace Hub {
namespace {

int64_t millisecondsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One connection on a thread of its own, batches of work in one transaction
// each: SQLite has one writer at a time anyway, and one flush to disk for a
// whole batch is what makes it fast.
class BatchingStore final : public Store {
public:
    explicit BatchingStore(std::unique_ptr<Database> database) : database_(std::move(database)) {
        ensureSchema(*database_, millisecondsNow());
        thread_ = std::thread([this] { commitLoop(); });
    }

    // Runs what is queued, then stops.
    ~BatchingStore() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        thread_.join();
    }

    Figures figures() override {
        std::lock_guard lock(mutex_);
        Figures figures;
        figures.limit = figures.connections = 1;
        figures.busy = running_;
        figures.waiting = queue_.size();
        return figures;
    }

    Database::Kind kind() const override { return database_->kind(); }

private:
    // Lives on its submitter's stack until `done` lets the submitter go on.
    struct Job {
        const std::function<void(Database&)>* work = nullptr;
        std::exception_ptr failure;
        std::binary_semaphore done{0};
    };

    // A read goes into the batch too: one writer at a time is SQLite's rule,
    // and a batch costs no more round trips.
    void submit(const std::function<void(Database&)>& work, Repeat, Scope) override {
        Job job;
        job.work = &work;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&job);
        }
        // Only the commit thread waits on this; each submitter is woken by its
        // own job alone, so that a new request does not wake every waiting one.
        queued_.notify_one();
        job.done.acquire();
        if (job.failure) std::rethrow_exception(job.failure);
    }

    // What queues while a batch runs and flushes goes into the next one.
    void commitLoop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::vector<Job*> batch;
            while (!queue_.empty() && batch.size() < maxCommitBatch) {
                batch.push_back(queue_.front());
                queue_.pop_front();
            }
            running_ = batch.size();
            lock.unlock();
            runBatch(batch);
            lock.lock();
            running_ = 0;
            for (Job* job : batch) job->done.release();
        }
    }

    void runBatch(const std::vector<Job*>& batch) {
        try {
            // IMMEDIATE: the write lock is taken at once, so the batch cannot
            // fail half-way for a reader that upgraded first.
            database_->execute("BEGIN IMMEDIATE");
        } catch (...) {
            for (Job* job : batch) job->failure = std::current_exception();
            return;
        }
        for (Job* job : batch) {
            try {
                database_->execute("SAVEPOINT request");
                (*job->work)(*database_);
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
            for (Job* job : batch) {
                if (!job->failure) job->failure = failure;
            }
            try {
                database_->execute("ROLLBACK");
            } catch (...) {
            }
        }
    }

    std::unique_ptr<Database> database_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Job*> queue_;
    size_t running_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Store> Store::batching(std::unique_ptr<Database> database) {
    return std::make_unique<BatchingStore>(std::move(database));
}

std::unique_ptr<Store> Store::sqlite(const std::filesystem::path& file) { return batching(openSqlite(file)); }

}  // namespace Hub
