#pragma once
// Signed-in sessions: the store keeps the SHA-256 of each bearer token, the
// account it signs in, and when it was last used.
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

// The login `token` signs in; nullopt when it is unknown or has been idle for
// tokenIdleLifetime (it is then forgotten). Notes its use.
std::optional<std::string> signedIn(Database& database, const std::string& token, int64_t now);

}  // namespace Hub::Sessions
