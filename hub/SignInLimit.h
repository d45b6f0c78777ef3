#pragma once
// Failed sign-ins, counted in the store so that every hub process on one
// database sees the same counts: per login and client address
// (maxFailedLogins), and per login from all addresses (maxFailedLoginsFromAll),
// each over failedLoginWindow from its first failure.
//
// An attempt is counted before its key is checked, in one statement per
// count, so that parallel guesses cannot all pass a check made before any of
// them was written; a right key takes its attempt back.
#include <string>

#include "hub/Database.h"

namespace Hub::SignInLimit {

// Counts an attempt of `login` from `address`; false, counting nothing, when
// either limit is reached. The caller's transaction must be undone on false.
bool reserve(Database& database, const std::string& login, const std::string& address, int64_t now);
// The attempt succeeded: that address starts afresh, and the attempt leaves
// the count across addresses.
void release(Database& database, const std::string& login, const std::string& address);
// Drops counts whose window has passed.
void forgetOld(Database& database, int64_t now);

}  // namespace Hub::SignInLimit
