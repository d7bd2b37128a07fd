#include "database/package_stats.h"

#include <vector>

#include "database/rows.h"

namespace orlane::database {

namespace {

// Counts one machine's packages into its counters. Inserts nothing for a machine without a
// servers row (deleted since it was listed), so such a machine answers no row.
const std::string kInsertCount =
    "insert into package_stats (server_id, package_count, update_count, installed_count, auto_installed_count, "
    "available_count) select s.machine_id, c.* from servers s, (select count(*), " +
    std::string(kPackageCounters) + " from packages p where p.server_id = $1) c where s.machine_id = $1 ";

// The count of a replacement, which holds the server's row: no one else changes the packages
// meanwhile, so its figures replace whatever the row holds.
const std::string kRecount =
    kInsertCount +
    "on conflict (server_id) do update set package_count = excluded.package_count, "
    "update_count = excluded.update_count, installed_count = excluded.installed_count, "
    "auto_installed_count = excluded.auto_installed_count, available_count = excluded.available_count "
    "returning update_count";

// The first count of a machine, without its row lock: a row that appeared since this statement
// read the packages comes from a replacement (or another instance's first count) and stays, as
// figures read before that replacement committed would be stale.
const std::string kFirstCount = kInsertCount + "on conflict (server_id) do nothing";

constexpr std::string_view kUncountedServers =
    "select s.machine_id from servers s where not exists "
    "(select 1 from package_stats ps where ps.server_id = s.machine_id)";

}  // namespace

asio::awaitable<util::Result<std::int64_t>> RecountPackages(pg::Queryable& db, const std::string& machine_id) {
  auto result = co_await db.Query(kRecount, machine_id);
  if (!result) co_return result.error();
  co_return RecountedUpdates(*result);
}

pg::Statement RecountStatement(const std::string& machine_id) { return pg::MakeStatement(kRecount, machine_id); }

util::Result<std::int64_t> RecountedUpdates(const pg::QueryResult& result) {
  auto row = OneRow(result);
  if (!row) return row.error();
  return row->Get<std::int64_t>("update_count");
}

asio::awaitable<util::Result<std::size_t>> CountPackagesOfUncountedServers(pg::Pool& pool) {
  auto uncounted = co_await pool.Query(std::string(kUncountedServers));
  if (!uncounted) co_return uncounted.error();
  std::vector<std::string> ids;
  for (int i = 0; i < uncounted->RowCount(); ++i) {
    auto id = (*uncounted)[i].Get<std::string>("machine_id");
    if (!id) co_return id.error();
    ids.push_back(std::move(*id));
  }
  for (const std::string& id : ids) {
    if (auto counted = co_await pool.Query(kFirstCount, id); !counted) co_return counted.error();
  }
  co_return ids.size();
}

}  // namespace orlane::database
