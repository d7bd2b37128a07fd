/*
 * Weighs the number of servers against the locks a single PostgreSQL transaction could take. One
 * query fills a LockCapacity, two pure functions derive the limit and the warning threshold from
 * it, and the last function logs the outcome.
 */
#include "database/lock_capacity.h"

#include <algorithm>

#include "database/rows.h"
#include "logging/log.h"

namespace orlane::database {

namespace {

// current_setting returns text, hence the casts. Relkinds 'r' and 'p' cover ordinary and
// partitioned tables, partitions included; indexes and other schemas are not counted.
constexpr std::string_view kReadCapacity =
    "select current_setting('max_locks_per_transaction')::bigint as locks_per_transaction, "
    "current_setting('max_connections')::bigint + current_setting('max_prepared_transactions')::bigint as slots, "
    "(select count(*) from pg_class where relnamespace = 'public'::regnamespace and relkind in ('r', 'p')) "
    "as tables, (select count(*) from servers) as servers";

}  // namespace

asio::awaitable<util::Result<LockCapacity>> ReadLockCapacity(pg::Queryable& db) {
  auto result = co_await db.Query(std::string(kReadCapacity));
  if (!result) co_return result.error();
  auto row = OneRow(*result);
  if (!row) co_return row.error();
  LockCapacity capacity;
  // The names must match the query's column aliases.
  util::Status read = pg::RowReader(*row)
                          .Read("locks_per_transaction", capacity.LocksPerTransaction)
                          .Read("slots", capacity.Slots)
                          .Read("tables", capacity.Tables)
                          .Read("servers", capacity.Servers)
                          .Finish();
  if (!read) co_return read.error();
  co_return capacity;
}

std::int64_t ServersABackupCanLock(const LockCapacity& capacity) {
  // Clamped because more servers than tables would otherwise raise the limit. With 64 × 100 locks,
  // 1040 tables and 1000 servers, 40 are other tables and 6360 remain.
  const std::int64_t other_tables = std::max<std::int64_t>(0, capacity.Tables - capacity.Servers);
  return std::max<std::int64_t>(0, capacity.LocksPerTransaction * capacity.Slots - other_tables);
}

bool LockTableNearlyFull(const LockCapacity& capacity) {
  // Cross-multiplied to avoid integer division: a limit of 6360 is nearly full from 5088 servers.
  // A limit of 0 always is.
  return capacity.Servers * 5 >= ServersABackupCanLock(capacity) * 4;
}

asio::awaitable<void> WarnWhenTheLockTableLimitsTheFleet(pg::Queryable& db) {
  auto capacity = co_await ReadLockCapacity(db);
  if (!capacity) {
    logging::Warn("Failed to read PostgreSQL's lock table settings", {{"error", capacity.error()}});
    co_return;
  }
  if (!LockTableNearlyFull(*capacity)) co_return;
  logging::Warn("PostgreSQL's lock table limits backups of this fleet",
                {{"setting", "max_locks_per_transaction"},
                 {"value", capacity->LocksPerTransaction},
                 {"servers_a_backup_can_lock", ServersABackupCanLock(*capacity)},
                 {"servers", capacity->Servers}});
}

}  // namespace orlane::database
