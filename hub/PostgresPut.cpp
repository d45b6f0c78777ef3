#include "hub/PostgresPut.h"

#include "hub/Limits.h"

namespace Hub::PostgresPut {
namespace {

// The account's row first, the one lock order of the store. Sent as a
// statement of its own: the next one starts once the lock is held, so that
// it reads the items as the last holder left them (a statement that waited
// for a lock inside itself would still read from before the wait).
const char* const lockAccount =
    "SELECT 1 FROM tokens t JOIN accounts a ON a.login = t.login "
    "WHERE t.token_hash = $1 AND t.used > $2 FOR NO KEY UPDATE OF a";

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
    "  SELECT login, $3::TEXT, $4::TEXT, $5::TEXT, $6::BIGINT, 0, seq FROM allowed ON CONFLICT (login, collection, id) "
    "DO UPDATE SET"
    "  blob_json = excluded.blob_json, updated = excluded.updated, deleted = 0, seq = excluded.seq),"
    " noted AS (UPDATE tokens SET used = $8 WHERE token_hash = $1 AND used > $2 AND used <= $9)"
    " SELECT seq, added, items FROM account";

int64_t milliseconds(std::chrono::milliseconds duration) { return duration.count(); }

}  // namespace

Result store(Database& database, const Item& item, int64_t now) {
    int64_t idleSince = now - milliseconds(tokenIdleLifetime);
    auto found =
        database.queryEach({Query{lockAccount, {item.tokenHash, idleSince}},
                            Query{writeItem,
                                  {item.tokenHash, idleSince, item.collection, item.id, item.blobJson, item.updated,
                                   maxItemsPerAccount, now, now - milliseconds(tokenUseRefresh)}}});
    const std::vector<Row>& account = found[1];
    if (account.empty()) {
        database.query("DELETE FROM tokens WHERE token_hash = $1 AND used <= $2", {item.tokenHash, idleSince});
        return Result{Outcome::unknownToken};
    }
    bool added = account[0][1] == "t";
    if (added && integer(account[0][2]) >= maxItemsPerAccount) return Result{Outcome::full};
    return Result{Outcome::stored, integer(account[0][0])};
}

}  // namespace Hub::PostgresPut
