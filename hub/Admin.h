#pragma once
// The operator's commands on a store, run beside (or without) a serving hub:
// each prints what it found or did, in Russian, and returns the exit status.
#include <ostream>
#include <string>

#include "hub/Store.h"

namespace Hub::Admin {

// One line per account: login, made, live items, sessions, last use.
int listAccounts(Store& store, std::ostream& out);
// The account with its sessions and items.
int deleteAccount(Store& store, const std::string& login, std::ostream& out);
// Ends every session of the account: each device must sign in again.
int signOutEverywhere(Store& store, const std::string& login, std::ostream& out);
// One line per invitation: its id (the start of the code's hash, as codes
// themselves are not kept), when it was made, and whether it was used.
int listInvites(Store& store, std::ostream& out);
// An unused invitation, by its code or by its listed id.
int revokeInvite(Store& store, const std::string& codeOrId, std::ostream& out);

}  // namespace Hub::Admin
