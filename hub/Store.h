#pragma once
// The hub's store: one database connection on a thread of its own. Work from
// any number of request threads is queued and run in batches, each batch one
// transaction with one flush to disk, each piece of work inside a savepoint of
// its own so that one failing request undoes only itself. A caller returns
// only after its batch has committed, so an answered write survives a crash.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "hub/Database.h"

namespace Hub {

class Store {
public:
    // Creates the schema when missing, then starts the commit thread.
    explicit Store(std::unique_ptr<Database> database);
    // Runs what is queued, then stops.
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Runs `work(database)` in the next batch and returns its result once the
    // batch is committed. Rethrows what `work` threw (its changes undone), or
    // DatabaseError when the commit failed.
    template <typename Work>
    auto run(Work work) -> std::invoke_result_t<Work, Database&> {
        using Result = std::invoke_result_t<Work, Database&>;
        if constexpr (std::is_void_v<Result>) {
            submit([&](Database& database) { work(database); });
        } else {
            std::optional<Result> result;
            submit([&](Database& database) { result.emplace(work(database)); });
            return std::move(*result);
        }
    }

    // What /metrics shows of the store.
    struct Figures {
        size_t connections = 0;  // open to the database
        size_t busy = 0;         // running a batch now
        size_t waiting = 0;      // requests queued for the next batch
    };
    Figures figures();

private:
    struct Job;
    void submit(std::function<void(Database&)> work);
    void commitLoop();
    void runBatch(std::deque<std::shared_ptr<Job>>& batch);

    std::unique_ptr<Database> database_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool stopping_ = false;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace Hub
