#pragma once
// How many tables PostgreSQL's lock table lets one transaction lock, against how many this
// database holds.
//
// Every machine has a package table of its own. The server never locks them all at once, but
// a backup with pg_dump does: it locks every table in one transaction. The lock table holds
// about max_locks_per_transaction × (max_connections + max_prepared_transactions) locks, so a
// fleet beyond that cannot be backed up until the setting is raised.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "database/pg/queryable.h"
#include "util/result.h"

namespace orlane::database {

namespace asio = boost::asio;

struct LockCapacity {
  std::int64_t LocksPerTransaction = 0;  // max_locks_per_transaction
  std::int64_t Slots = 0;                // max_connections + max_prepared_transactions
  std::int64_t Tables = 0;               // tables of this database, package tables included
  std::int64_t Servers = 0;
};

// Reads the settings and counts the tables and servers.
asio::awaitable<util::Result<LockCapacity>> ReadLockCapacity(pg::Queryable& db);

// The servers a backup can still lock: the lock table's size less the tables that are not a
// machine's package table. Never below 0.
std::int64_t ServersABackupCanLock(const LockCapacity& capacity);

// True once the servers reach 80 % of what a backup can lock, so that the setting can be
// raised before backups fail.
bool LockTableNearlyFull(const LockCapacity& capacity);

// Logs "PostgreSQL's lock table limits backups of this fleet" as a warning with the setting, its value, the
// servers a backup can lock and the servers enrolled, when the lock table is nearly full; a
// failed read is logged as a warning too. Never fails the start.
asio::awaitable<void> WarnWhenTheLockTableLimitsTheFleet(pg::Queryable& db);

}  // namespace orlane::database
