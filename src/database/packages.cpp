#include "database/packages.h"

#include "database/package_stats.h"
#include "database/pg/record_rows.h"
#include "database/rows.h"

namespace orlane::database {

namespace {

const std::string kSelectPackages = "select " + pg::ColumnList<Package>() + " from packages where server_id = $1";
const std::string kSelectAvailablePackages =
    kSelectPackages + " and is_installed = false and name not ilike '$%' order by name <-> $2, name asc limit $3";
const std::string kSelectInstalledPackages =
    kSelectPackages + " and is_installed = true order by has_update desc, name asc";
const std::string kSelectPackagesWithUpdates = kSelectPackages + " and has_update = true";

// The update count that the recount before it in the same transaction wrote.
constexpr std::string_view kUpdateLastReported =
    "update servers set last_reported = (select update_count from package_stats where server_id = $1) "
    "where machine_id = $1";

// Upserts the transfer array $1 as the packages of machine $2 and deletes the machine's
// packages that are not in it, in one statement. A stored package that the array holds as it is
// is left alone: rewriting it would only add a row version and an entry in each of the table's
// indexes (two of them trigram indexes), for every package at every refresh.
constexpr std::string_view kReplacePackages = R"(
with input as (
  select * from jsonb_to_recordset($1::jsonb) as x(name text, installed_version text, most_recent_version text,
    has_update boolean, is_auto_installed boolean, is_installed boolean, summary text, source text,
    architecture text)
), upserted as (
  insert into packages (name, installed_version, most_recent_version, has_update, is_auto_installed,
    is_installed, summary, source, architecture, server_id)
  select name, installed_version, most_recent_version, has_update, is_auto_installed, is_installed, summary,
    source, architecture, $2 from input
  on conflict (name, server_id) do update set installed_version = excluded.installed_version,
    most_recent_version = excluded.most_recent_version, has_update = excluded.has_update,
    is_auto_installed = excluded.is_auto_installed, is_installed = excluded.is_installed,
    source = excluded.source, summary = excluded.summary, architecture = excluded.architecture
  where (packages.installed_version, packages.most_recent_version, packages.has_update, packages.is_auto_installed,
    packages.is_installed, packages.source, packages.summary, packages.architecture) is distinct from
    (excluded.installed_version, excluded.most_recent_version, excluded.has_update, excluded.is_auto_installed,
    excluded.is_installed, excluded.source, excluded.summary, excluded.architecture)
)
delete from packages where server_id = $2 and name not in (select name from input))";

// Locks the server's row and reads its pending updates from the counters, which every
// replacement keeps in step with the list. Not a plain "for update": the foreign key checks of
// other tables (data points, inventory) take a key-share lock on the row, which this must not
// block.
constexpr std::string_view kLockServer =
    "select coalesce(ps.update_count, 0) as update_count from servers s "
    "left join package_stats ps on ps.server_id = s.machine_id where s.machine_id = $1 for no key update of s";

template <class... Args>
asio::awaitable<util::Result<std::vector<Package>>> SelectPackages(pg::Queryable& db, std::string_view sql,
                                                                   const Args&... args) {
  auto result = co_await db.Query(sql, args...);
  if (!result) co_return result.error();
  co_return MapRows<Package>(*result, pg::RecordColumns<Package>(*result));
}

// Pending updates before and after one replacement.
struct UpdateCounts {
  // From the stored counters, read under the row lock. A machine without a counters row starts at
  // 0, so a first report with 4 updates counts as a rise from 0 to 4.
  std::int64_t before = 0;
  // From the recount after the list has been replaced.
  std::int64_t after = 0;
};

// The replacement as one transaction whose statements go in one round trip. It starts by
// locking the server's row, so that replacements of one machine run one after the other: each
// sees the list the previous one committed, and the later commit wins whole. Only last_reported
// of the row is written. The first failing statement's error is the answer (the later ones are
// skipped), and nothing is committed then.
asio::awaitable<util::Result<UpdateCounts>> ReplaceInOneTrip(pg::Pool& pool, const std::string& machine_id,
                                                             std::string transfer) {
  auto tx = co_await pool.Begin();
  if (!tx) co_return tx.error();
  std::vector<pg::Statement> statements;
  statements.push_back(pg::MakeStatement(std::string(kLockServer), machine_id));
  statements.push_back(pg::MakeStatement(std::string(kReplacePackages), transfer, machine_id));
  statements.push_back(RecountStatement(machine_id));
  statements.push_back(pg::MakeStatement(std::string(kUpdateLastReported), machine_id));
  auto results = co_await tx->Pipeline(std::move(statements));
  if (!results) co_return results.error();
  // In the order of the statements, as if each had waited for the one before.
  if (!(*results)[0]) co_return (*results)[0].error();
  auto row = OneRow(*(*results)[0]);
  if (!row) co_return row.error();
  auto before = row->Get<std::int64_t>("update_count");
  if (!before) co_return before.error();
  for (const auto& result : *results) {
    if (!result) co_return result.error();
  }
  auto after = RecountedUpdates(*(*results)[2]);
  if (!after) co_return after.error();
  if (util::Status committed = co_await tx->Commit(); !committed) co_return committed.error();
  co_return UpdateCounts{*before, *after};
}

}  // namespace

asio::awaitable<util::Result<ReplacePackagesResult>> ReplacePackages(pg::Pool& pool, Server& server,
                                                                     const std::vector<Package>& packages) {
  std::string transfer = pg::RowsAsJson(packages, {"server_id"});
  auto counts = co_await ReplaceInOneTrip(pool, server.MachineId, std::move(transfer));
  if (!counts) co_return counts.error();
  server.LastReported = counts->after;

  ReplacePackagesResult out;
  if (counts->after <= 0) co_return out;
  auto updates = co_await GetPackagesWithUpdates(pool, server.MachineId);
  if (!updates) co_return updates.error();
  out.Updates = std::move(*updates);
  out.NewUpdates = counts->before < counts->after;
  co_return out;
}

asio::awaitable<util::Result<std::vector<Package>>> GetAvailablePackages(pg::Queryable& db, const Server& server,
                                                                         const std::string& keyword,
                                                                         std::int64_t limit) {
  co_return co_await SelectPackages(db, kSelectAvailablePackages, server.MachineId, keyword, limit);
}

asio::awaitable<util::Result<std::vector<Package>>> GetInstalledPackages(pg::Queryable& db, const Server& server) {
  co_return co_await SelectPackages(db, kSelectInstalledPackages, server.MachineId);
}

asio::awaitable<util::Result<std::vector<Package>>> GetPackagesWithUpdates(pg::Queryable& db,
                                                                           const std::string& machine_id) {
  co_return co_await SelectPackages(db, kSelectPackagesWithUpdates, machine_id);
}

}  // namespace orlane::database
