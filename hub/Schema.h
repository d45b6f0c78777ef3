#pragma once
// The store's tables, the same for SQLite and PostgreSQL.
#include "hub/Database.h"

namespace Hub {

// Makes the tables when missing and brings a store written by an earlier hub
// up to date, in one transaction that several hub processes starting at once
// on one PostgreSQL database take in turn.
void ensureSchema(Database& database, int64_t now);

}  // namespace Hub
