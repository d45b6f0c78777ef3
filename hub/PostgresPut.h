#pragma once
// Storing an item on PostgreSQL in one round trip: the account's row lock and
// then one statement that decides and writes everything, sent together and
// run as one transaction (Database::queryEach outside a transaction). The
// database's CPU per PUT goes mostly to statements and wake-ups, not to the
// work itself, so fewer of both is what lets several hubs share it.
#include <cstdint>
#include <optional>
#include <string>

#include "hub/Database.h"

namespace Hub::PostgresPut {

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

// Stores `item` for the account its token signs in, with the account's next
// sequence number, unless the item would be one more than maxItemsPerAccount.
// Notes the token's use; a token idle past tokenIdleLifetime is forgotten.
Result store(Database& database, const Item& item, int64_t now);

}  // namespace Hub::PostgresPut
