#include "hub/PostgresPut.h"

#include "hub/Limits.h"
#include "hub/Sessions.h"

namespace Hub {
namespace {

// The rows of the accounts of the PUTs' tokens, taken in the order of their
// logins, the same in every transaction, so that two transactions never wait
// for each other in a circle. A statement of its own: the next ones start
// once the locks are held, so that they read the items as the last holder
// left them (a statement that waited for a lock inside itself would still
// read from before the wait).
const char* const lockAccounts =
    "SELECT 1 FROM accounts WHERE login IN (SELECT login FROM tokens WHERE token_hash = ANY ($1::TEXT[])) "
    "ORDER BY login FOR NO KEY UPDATE";

// The account as the lock found it, whether the item is new to its count (a
// deleted one counts again), and, when it fits under the cap, the item
// written with the next sequence number and the account moved on to it.
// Answers one row, or none for an unknown or idle token.
const char* const writeItem =
    "WITH account AS ("
    " SELECT a.login, a.seq + 1 AS seq, a.items, NOT EXISTS (SELECT 1 FROM items i WHERE i.login = a.login"
    "  AND i.collection = $3 AND i.id = $4 AND i.deleted = 0) AS added"
    " FROM tokens t JOIN accounts a ON a.login = t.login WHERE t.token_hash = $1 AND t.used > $2),"
    " allowed AS (SELECT login, seq, items + added::INT AS items FROM account WHERE NOT added OR items < $7),"
    " counted AS (UPDATE accounts a SET seq = allowed.seq, items = allowed.items FROM allowed"
    "  WHERE a.login = allowed.login),"
    " written AS (INSERT INTO items (login, collection, id, blob_json, updated, deleted, seq)"
    "  SELECT login, $3::TEXT, $4::TEXT, $5::TEXT, $6::BIGINT, 0, seq FROM allowed"
    "  ON CONFLICT (login, collection, id) DO UPDATE SET"
    "  blob_json = excluded.blob_json, updated = excluded.updated, deleted = 0, seq = excluded.seq),"
    " noted AS (UPDATE tokens SET used = $8 WHERE token_hash = $1 AND used > $2 AND used <= $9)"
    " SELECT seq, added, items FROM account";

int64_t milliseconds(std::chrono::milliseconds duration) { return duration.count(); }

int64_t idleSince(int64_t now) { return now - milliseconds(tokenIdleLifetime); }

Query write(const PostgresPuts::Item& item, int64_t now) {
    return Query{writeItem,
                 {item.tokenHash, idleSince(now), item.collection, item.id, item.blobJson, item.updated,
                  maxItemsPerAccount, now, now - milliseconds(tokenUseRefresh)}};
}

PostgresPuts::Result outcome(const std::vector<Row>& account) {
    if (account.empty()) return {PostgresPuts::Outcome::unknownToken};
    bool added = account[0][1] == "t";
    if (added && integer(account[0][2]) >= maxItemsPerAccount) return {PostgresPuts::Outcome::full};
    return {PostgresPuts::Outcome::stored, integer(account[0][0])};
}

}  // namespace

PostgresPuts::PostgresPuts(Store& store, size_t commitsAtOnce) : store_(store), commitsAtOnce_(commitsAtOnce) {}

PostgresPuts::Result PostgresPuts::put(const Item& item, int64_t now) {
    Result result = putWithOthers(item, now);
    if (result.outcome == Outcome::unknownToken) {
        store_.read([&](Database& database) { Sessions::forgetIdle(database, item.tokenHash, now); });
    }
    return result;
}

size_t PostgresPuts::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

// Whoever finds a transaction free sends what waits, its own PUT or not,
// until its own is answered.
PostgresPuts::Result PostgresPuts::putWithOthers(const Item& item, int64_t now) {
    Waiting mine;
    mine.item = &item;
    mine.now = now;
    std::unique_lock lock(mutex_);
    waiting_.push_back(&mine);
    while (!mine.finished) {
        if (sending_ >= commitsAtOnce_ || waiting_.empty()) {
            finished_.wait(lock);
            continue;
        }
        ++sending_;
        std::vector<Waiting*> group;
        while (!waiting_.empty() && group.size() < maxPutsPerCommit) {
            group.push_back(waiting_.front());
            waiting_.pop_front();
        }
        lock.unlock();
        send(group);
        lock.lock();
        --sending_;
        for (Waiting* waiting : group) waiting->finished = true;
        finished_.notify_all();
    }
    lock.unlock();
    if (mine.failure) std::rethrow_exception(mine.failure);
    if (!mine.alone) return mine.result;
    Waiting alone;
    alone.item = &item;
    alone.now = now;
    send({&alone});
    if (alone.failure) std::rethrow_exception(alone.failure);
    return alone.result;
}

// One PUT alone runs as the one transaction of its statements; several get a
// BEGIN and a COMMIT around them, in the same round trip.
void PostgresPuts::send(const std::vector<Waiting*>& group) {
    bool together = group.size() > 1;
    std::string hashes = "{";
    for (const Waiting* waiting : group) hashes += (hashes.size() > 1 ? "," : "") + waiting->item->tokenHash;
    hashes += "}";
    std::vector<Query> queries;
    if (together) queries.push_back(Query{"BEGIN", {}});
    queries.push_back(Query{lockAccounts, {hashes}});
    for (const Waiting* waiting : group) queries.push_back(write(*waiting->item, waiting->now));
    if (together) queries.push_back(Query{"COMMIT", {}});
    size_t first = together ? 2 : 1;
    try {
        bool failed = false;
        store_.runAtOnce([&](Database& database) {
            failed = false;
            try {
                auto found = database.queryEach(queries);
                for (size_t i = 0; i < group.size(); ++i) group[i]->result = outcome(found[first + i]);
            } catch (const ConnectionLost&) {
                throw;
            } catch (const DatabaseError&) {
                if (!together) throw;
                database.execute("ROLLBACK");
                failed = true;
            }
        });
        for (Waiting* waiting : group) waiting->alone = failed;
    } catch (...) {
        for (Waiting* waiting : group) waiting->failure = std::current_exception();
    }
}

}  // namespace Hub
