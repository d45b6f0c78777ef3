#pragma once
// Signed-in sessions: the store keeps the SHA-256 of each bearer token, the
// account it signs in, and when it was last used.
#include <cstdint>
#include <optional>
#include <string>

#include "hub/Database.h"

namespace Hub::Sessions {

// Takes the account's row lock, which every change to its sessions, items and
// sequence takes first (the one lock order of the store); false when there is
// no such account.
bool lockAccount(Database& database, const std::string& login);

// A new session for `login` (whose row the caller holds): the token to hand
// out. Sessions past the newest maxTokensPerAccount, or idle past
// tokenIdleLifetime, go.
std::string issue(Database& database, const std::string& login, const std::string& device, int64_t now);

// What a change to an item starts with: the account `token` signs in, its row
// locked, and the item `collection`/`id` as stored, when it is, read once the
// lock is held (one round trip on PostgreSQL). nullopt when the token is
// unknown or has been idle for tokenIdleLifetime (it is then forgotten).
// Notes the token's use.
struct Change {
    struct Stored {
        bool deleted = false;
        int64_t seq = 0;
    };
    std::string login;
    int64_t seq = 0;    // the change's sequence number
    int64_t items = 0;  // the account's items not deleted, before the change
    std::optional<Stored> stored;
};
std::optional<Change> beginChange(Database& database, const std::string& token, int64_t now,
                                  const std::string& collection, const std::string& id);
// Moves the account's sequence on to the change's and sets its count of
// items; sent with the commit. The account's row gets one new version per
// change.
void finishChange(Database& database, const Change& change, int64_t items);

// Forgets the session of the token with hash `tokenHash` if it has been idle
// for tokenIdleLifetime at `now`.
void forgetIdle(Database& database, const std::string& tokenHash, int64_t now);

// Whether the session of the token with hash `tokenHash`, last used at
// `used`, is still on at `now`. One idle for tokenIdleLifetime is forgotten;
// the use is noted when the last note is older than tokenUseRefresh.
bool inUse(Database& database, const std::string& tokenHash, int64_t used, int64_t now);

}  // namespace Hub::Sessions
