#pragma once
// PUTs on PostgreSQL: each in one round trip, and, while others wait, several
// in one transaction. The database's CPU per PUT goes mostly to statements,
// wake-ups and commits, not to the work itself, so fewer of each is what lets
// several hubs share it.
//
// A PUT is the accounts' row locks and then, for each item, one statement that
// decides and writes everything, all sent together. PUTs that arrive while
// maxPutCommitsAtOnce transactions are under way wait and go together in the
// next, each answered once it commits; a transaction that fails is run again
// with each PUT on its own, so that one bad PUT fails only itself.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "hub/Store.h"

namespace Hub {

// PUT transactions under way at once: the rest wait for the next. Each holds
// one of the pool's connections, and the database spends less per PUT on
// fewer, larger transactions than on one each.
constexpr size_t maxPutCommitsAtOnce = 4;
// PUTs in one transaction at most; request threads bound them anyway.
constexpr size_t maxPutsPerCommit = 32;

class PostgresPuts {
public:
    struct Item {
        std::string tokenHash;
        std::string collection;
        std::string id;
        std::string blobJson;
        int64_t updated = 0;
    };
    enum class Outcome { stored, unknownToken, full };
    struct Result {
        Outcome outcome = Outcome::unknownToken;
        int64_t seq = 0;  // the item's new sequence number, when stored
    };

    // `commitsAtOnce` below maxPutCommitsAtOnce lets a test make PUTs wait.
    explicit PostgresPuts(Store& store, size_t commitsAtOnce = maxPutCommitsAtOnce);

    // Stores `item` for the account its token signs in, with the account's
    // next sequence number, unless it would be one more than
    // maxItemsPerAccount. Notes the token's use; a token idle past
    // tokenIdleLifetime is forgotten. Throws what the store throws.
    Result put(const Item& item, int64_t now);

    // PUTs waiting for a transaction.
    size_t waiting();

private:
    struct Waiting {
        const Item* item = nullptr;
        int64_t now = 0;
        Result result{};
        std::exception_ptr failure{};
        bool alone = false;  // its transaction failed: to be run on its own
        bool finished = false;
    };

    Result putWithOthers(const Item& item, int64_t now);
    void send(const std::vector<Waiting*>& group);

    Store& store_;
    const size_t commitsAtOnce_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::deque<Waiting*> waiting_;
    size_t sending_ = 0;
};

}  // namespace Hub
