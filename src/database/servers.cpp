/*
 * Reads and writes the rows of `servers` through fixed SQL statements; the column lists of the
 * reads come from the field descriptions of the records. A read either builds a vector of records
 * at once through SelectServers or hands the raw rows to a ServerList, which decodes them one by
 * one as ForEach visits them. GetFullServer starts from one row and adds counters and inventory
 * with further queries. The package status and its owner column belong together: SetPackageStatus,
 * ClaimPackageStatus and ResetPackageStatuses each write both in one statement.
 */
#include "database/servers.h"

#include "database/instance_lock.h"
#include "database/package_stats.h"
#include "database/pg/record_rows.h"
#include "database/rows.h"
#include "logging/log.h"

namespace orlane::database {

namespace {

// Statements over the columns of `servers`; the alias s where a statement joins.
const std::string kServerColumns = pg::ColumnList<Server>();
// The statements below are built from this one at program start, in the order they are written
// here. A statement moved above the one it extends would be built from a string that is not
// constructed yet.
const std::string kSelectServers = "select " + kServerColumns + " from servers";
const std::string kSelectServer = kSelectServers + " where machine_id = $1";
const std::string kSelectServersByHostname = kSelectServers + " order by hostname asc";
// Extends the ordered statement, so the limit cuts after sorting: with hosts c, a, b and $1 = 2
// the rows are a and b.
const std::string kSelectFirstServersByHostname = kSelectServersByHostname + " limit $1";
// The inner join starts from the counters, so a server without a row in package_stats is left out
// just like one whose package_count is 0. Both column lists end up in one row, which ForEach reads
// with two separate column readers.
const std::string kSelectServersWithPackages = "select " + pg::ColumnList<Server>("s") + ", " +
                                               pg::ColumnList<PackageStats>("ps") +
                                               " from package_stats ps join servers s on s.machine_id = ps.server_id"
                                               " where ps.package_count > 0";
const std::string kSelectOnlineSyncingServers = kSelectServers + " where sync_firewall = true and is_online = true";
const std::string kSelectOnlineServersWithStatus = kSelectServers + " where is_online = true and status = $1";
const std::string kSelectServersByRelayServer = kSelectServers + " where relay_server_id = $1";
// Continues the where clause of the statement above: $1 stays the relay server and the client
// becomes $2.
const std::string kSelectServersByRelayPair = kSelectServersByRelayServer + " and relay_client_id = $2";
const std::string kSelectPackageStats =
    "select " + std::string(kPackageCounters) + " from packages p where p.server_id = $1";

// Hostname, ram, uptime and is_online are not named here, so a new row starts with the table's
// defaults for them.
constexpr std::string_view kInsertServer =
    "insert into servers (machine_id, communication_host, communication_port, communication_token, hoster, "
    "status, auto_update, firewall_enabled, sync_firewall, last_reported, cost, billing_period, server_name) "
    "values ($1, $2, $3, $4, $5, 0, true, false, false, 0, 0, 0, '')";
constexpr std::string_view kDeleteServer = "delete from servers where machine_id = $1";
constexpr std::string_view kUpdateSettings =
    "update servers set server_name = $2, billing_period = $3, cost = $4 where machine_id = $1";
// Writes whatever status the row has; the variant below adds the status = 0 condition that turns
// the write into a claim.
constexpr std::string_view kUpdatePackageStatus =
    "update servers set status = $2, status_owner = $3 where machine_id = $1";
constexpr std::string_view kClaimPackageStatus =
    "update servers set status = $2, status_owner = $3 where machine_id = $1 and status = 0";
// `is not true` also holds for NULL, so a server whose state was never stored counts as offline
// and the two counts add up to the number of rows. With `not is_online` such a row would be in
// neither.
constexpr std::string_view kCountOnline =
    "select count(*) filter (where is_online) as online, count(*) filter (where is_online is not true) as offline "
    "from servers";
constexpr std::string_view kUpdateOnline = "update servers set is_online = $2 where machine_id = $1";
constexpr std::string_view kUpdateAutoUpdate = "update servers set auto_update = $2 where machine_id = $1";
constexpr std::string_view kEnableFirewallSync = "update servers set sync_firewall = true where machine_id = $1";
constexpr std::string_view kUpdateFirewallEnabled = "update servers set firewall_enabled = $2 where machine_id = $1";
constexpr std::string_view kUpdateSystemInfo =
    "update servers set hostname = $2, ram = $3, uptime = $4 where machine_id = $1";
// Package work left marked as running by an instance that no longer holds its lock, or by an
// earlier release that recorded no instance.
const std::string kResetPackageStatuses =
    "update servers set status = $1, status_owner = null where status <> $1 and "
    "(status_owner is null or not " +
    InstanceIsRunning("status_owner") + ") returning hostname";

// The servers of a query over the server columns, with its parameters.
template <class... Args>
asio::awaitable<util::Result<std::vector<Server>>> SelectServers(pg::Queryable& db, std::string_view sql,
                                                                 const Args&... args) {
  // The statement and the arguments are held by view and reference across the wait. That works
  // because the callers await this directly, with statement constants and values that live until
  // the await ends; a caller that started it and awaited later would have to keep both alive.
  auto result = co_await db.Query(sql, args...);
  if (!result) co_return result.error();
  // The column reader is built once from the result and then applied to each row.
  co_return MapRows<Server>(*result, pg::RecordColumns<Server>(*result));
}

}  // namespace

// ---- JSON ----

void WriteJson(util::JsonWriter& w, const Server& s) {
  w.BeginObject();
  util::WriteJsonMembers(w, s);
  if (!s.Cpus.empty()) w.Field("cpus", s.Cpus);
  if (!s.Interfaces.empty()) w.Field("interfaces", s.Interfaces);
  if (!s.Partitions.empty()) w.Field("partitions", s.Partitions);
  if (!s.BlockDevices.empty()) w.Field("blockDevices", s.BlockDevices);
  if (s.PackageStats) w.Field("packageStats", *s.PackageStats);
  if (s.OperatingSystem) w.Field("operatingSystem", *s.OperatingSystem);
  if (s.RelayClient) {
    // Key and value are written in two steps so that the value goes through the writer that leaves
    // the relay client's keys out.
    w.Key("relayClient");
    WriteJsonWithoutKeys(w, *s.RelayClient);
  }
  w.EndObject();
}

// ---- reads ----

asio::awaitable<util::Result<std::optional<Server>>> GetServer(pg::Queryable& db, const std::string& machine_id) {
  auto servers = co_await SelectServers(db, kSelectServer, machine_id);
  if (!servers) co_return servers.error();
  // A missing server is a success holding an empty optional, distinct from the error above, so
  // callers have to test both levels.
  if (servers->empty()) co_return std::optional<Server>();
  co_return std::optional<Server>(std::move(servers->front()));
}

// One Server is reused for all rows, so only one record exists at a time. Each row overwrites the
// described columns, and the counters when the list carries them; the inventory members are never
// filled here.
util::Status ServerList::ForEach(const std::function<void(const Server&)>& visit) const {
  const pg::RecordColumns<Server> columns(rows_);
  std::optional<pg::RecordColumns<PackageStats>> stats_columns;
  Server server;
  // The counter columns exist only in the rows of the statement chosen for with_stats, so their
  // reader is set up only then. PackageStats is created once and overwritten per row; without
  // stats it stays absent and WriteJson omits it.
  if (with_stats_) {
    stats_columns.emplace(rows_);
    server.PackageStats.emplace();
  }
  for (pg::Row row : rows_) {
    if (auto read = columns(row, server); !read) return read;
    if (stats_columns) {
      if (auto read = (*stats_columns)(row, *server.PackageStats); !read) return read;
    }
    // Reached only after the readers succeeded, so visit never sees a record that mixes the
    // columns of two rows.
    visit(server);
  }
  return {};
}

asio::awaitable<util::Result<ServerList>> QueryAllServers(pg::Queryable& db, bool with_stats) {
  // The same flag picks the statement and goes into the ServerList. If the two differed, ForEach
  // would look for counter columns the rows lack, or leave the counters unread.
  auto result = co_await db.Query(with_stats ? kSelectServersWithPackages : kSelectServersByHostname);
  if (!result) co_return result.error();
  co_return ServerList(std::move(*result), with_stats);
}

asio::awaitable<util::Result<ServerList>> QueryFirstServers(pg::Queryable& db, std::int64_t limit) {
  // A limit of 0 gives an empty list; PostgreSQL rejects a negative one, which comes back as a
  // query error.
  auto result = co_await db.Query(kSelectFirstServersByHostname, limit);
  if (!result) co_return result.error();
  co_return ServerList(std::move(*result), false);
}

asio::awaitable<util::Result<std::vector<Server>>> GetAllServers(pg::Queryable& db, bool with_stats) {
  auto list = co_await QueryAllServers(db, with_stats);
  if (!list) co_return list.error();
  std::vector<Server> servers;
  servers.reserve(list->Size());
  // Copies each record because the list overwrites it for the next row. On a failure the records
  // gathered so far are dropped with the vector.
  if (auto read = list->ForEach([&](const Server& s) { servers.push_back(s); }); !read) co_return read.error();
  co_return servers;
}

asio::awaitable<util::Result<PackageStats>> GetPackageStats(pg::Queryable& db, const std::string& machine_id) {
  auto result = co_await db.Query(kSelectPackageStats, machine_id);
  if (!result) co_return result.error();
  // The statement reads `packages` alone, so this step does not tell an unknown server from one
  // without packages.
  auto row = OneRow(*result);
  if (!row) co_return row.error();
  PackageStats stats;
  if (auto s = pg::RecordColumns<PackageStats>(*result)(*row, stats); !s) co_return s.error();
  co_return stats;
}

// Each step is awaited before the next starts and the first error ends the load, so a partly
// filled server is never returned. The steps are separate statements, so a change made between two
// of them can show in one part and not in another.
asio::awaitable<util::Result<Server>> GetFullServer(pg::Queryable& db, const std::string& machine_id) {
  auto loaded = co_await GetServer(db, machine_id);
  if (!loaded) co_return loaded.error();
  // GetServer treats a missing server as a success; here it becomes an error, before the optional
  // is dereferenced.
  if (!*loaded) co_return NoRows();
  Server server = std::move(**loaded);

  auto stats = co_await GetPackageStats(db, machine_id);
  if (!stats) co_return stats.error();
  server.PackageStats = *stats;

  auto system = co_await GetOperatingSystem(db, machine_id);
  if (!system) co_return system.error();
  server.OperatingSystem = std::move(*system);

  // Takes the record and not just the id, as do the block device and interface steps, so the row
  // has to be loaded first.
  auto cpus = co_await GetServerCpu(db, server);
  if (!cpus) co_return cpus.error();
  server.Cpus = std::move(*cpus);

  auto partitions = co_await GetPartitions(db, machine_id);
  if (!partitions) co_return partitions.error();
  server.Partitions = std::move(*partitions);

  auto devices = co_await GetBlockDevicesWithPower(db, server);
  if (!devices) co_return devices.error();
  server.BlockDevices = std::move(*devices);

  auto interfaces = co_await GetNetworkInterfaces(db, server);
  if (!interfaces) co_return interfaces.error();
  server.Interfaces = std::move(*interfaces);
  co_return server;
}

asio::awaitable<util::Result<std::vector<Server>>> GetOnlineSyncingServers(pg::Queryable& db) {
  co_return co_await SelectServers(db, kSelectOnlineSyncingServers);
}

asio::awaitable<util::Result<std::vector<Server>>> GetOnlineServersWithStatus(pg::Queryable& db, PackageStatus status) {
  co_return co_await SelectServers(db, kSelectOnlineServersWithStatus, status);
}

asio::awaitable<util::Result<std::vector<Server>>> GetServersByRelay(pg::Queryable& db, std::int64_t relay_server_id,
                                                                     std::optional<std::int64_t> relay_client_id) {
  // Tests for presence, not for a nonzero value: a client id of 0 still selects the pair
  // statement.
  if (relay_client_id)
    co_return co_await SelectServers(db, kSelectServersByRelayPair, relay_server_id, *relay_client_id);
  co_return co_await SelectServers(db, kSelectServersByRelayServer, relay_server_id);
}

// ---- writes ----

asio::awaitable<util::Status> InsertServer(pg::Queryable& db, const Server& server) {
  // Only these five members of the record are stored; any status, cost or flags it carries give
  // way to the literals in the statement.
  co_return StatusOf(co_await db.Query(kInsertServer, server.MachineId, server.CommunicationHost,
                                       server.CommunicationPort, server.CommunicationToken, server.Hoster));
}

asio::awaitable<util::Status> DeleteServer(pg::Queryable& db, const std::string& machine_id) {
  // The row count is not looked at, so deleting an id that has no row succeeds too.
  co_return StatusOf(co_await db.Query(kDeleteServer, machine_id));
}

asio::awaitable<util::Status> UpdateServerSettings(pg::Queryable& db, const std::string& machine_id,
                                                   const std::string& server_name, std::int64_t billing_period,
                                                   float cost) {
  co_return StatusOfServerUpdate(co_await db.Query(kUpdateSettings, machine_id, server_name, billing_period, cost));
}

asio::awaitable<util::Status> SetPackageStatus(pg::Queryable& db, const Server& server, PackageStatus status,
                                               const std::string& instance) {
  // Stays empty for PackageStatusNothingStarted, which clears the previous owner.
  // ResetPackageStatuses later decides by this column whether marked work still has a running
  // instance.
  std::optional<std::string> owner;
  if (status != PackageStatusNothingStarted) owner = instance;
  co_return StatusOf(co_await db.Query(kUpdatePackageStatus, server.MachineId, status, owner));
}

// The check and the write are one statement, so of two callers racing for a server at status 0 one
// updates the row and gets true. The other waits for that row, finds the status no longer 0,
// changes nothing and gets false. Reading the status first and then calling SetPackageStatus would
// let both through.
asio::awaitable<util::Result<bool>> ClaimPackageStatus(pg::Queryable& db, const std::string& machine_id,
                                                       PackageStatus status, const std::string& instance) {
  auto claimed = co_await db.Query(kClaimPackageStatus, machine_id, status, instance);
  if (!claimed) co_return claimed.error();
  co_return claimed->AffectedRows() == 1;
}

asio::awaitable<util::Result<std::vector<std::string>>> ResetPackageStatuses(pg::Queryable& db) {
  // $1 is both the value to set and the value to skip, so idle servers are neither rewritten nor
  // returned.
  auto reset = co_await db.Query(kResetPackageStatuses, static_cast<std::int64_t>(PackageStatusNothingStarted));
  if (!reset) co_return reset.error();
  std::vector<std::string> hostnames;
  // The names come from the statement's returning clause, so they belong to exactly the rows this
  // call changed, in no promised order.
  for (int i = 0; i < reset->RowCount(); ++i) hostnames.emplace_back((*reset)[i].Text("hostname"));
  co_return hostnames;
}

asio::awaitable<util::Result<OnlineCounts>> CountOnline(pg::Queryable& db) {
  auto result = co_await db.Query(kCountOnline);
  if (!result) co_return result.error();
  // An aggregate without group by gives one row even for an empty table (0 and 0); the check
  // guards the [0] below.
  if (result->RowCount() != 1) co_return util::Error("no answer");
  OnlineCounts counts;
  if (util::Status scanned = (*result)[0].Scan("online", counts.online); !scanned) co_return scanned.error();
  if (util::Status scanned = (*result)[0].Scan("offline", counts.offline); !scanned) co_return scanned.error();
  co_return counts;
}

asio::awaitable<util::Status> SetOnline(pg::Queryable& db, const std::string& machine_id, bool online) {
  util::Status stored = StatusOf(co_await db.Query(kUpdateOnline, machine_id, online));
  // The failure is logged and still returned, so a caller that does check the status sees it as
  // well.
  if (!stored) {
    logging::Error("Failed to store the online state", {{"machineId", machine_id}, {"error", stored.error()}});
  }
  co_return stored;
}

asio::awaitable<util::Status> SetAutoUpdate(pg::Queryable& db, const std::string& machine_id, bool auto_update) {
  // PostgreSQL counts matched rows, changed or not: storing true over true affects one row and
  // succeeds, so zero rows means that no server has the id. The two firewall writes below rely on
  // the same count.
  co_return StatusOfServerUpdate(co_await db.Query(kUpdateAutoUpdate, machine_id, auto_update));
}

asio::awaitable<util::Status> EnableFirewallSync(pg::Queryable& db, const std::string& machine_id) {
  co_return StatusOfServerUpdate(co_await db.Query(kEnableFirewallSync, machine_id));
}

asio::awaitable<util::Status> SetFirewallEnabled(pg::Queryable& db, const std::string& machine_id, bool enabled) {
  co_return StatusOfServerUpdate(co_await db.Query(kUpdateFirewallEnabled, machine_id, enabled));
}

asio::awaitable<util::Status> UpdateSystemInfo(pg::Queryable& db, const std::string& machine_id,
                                               const std::string& hostname, std::uint64_t ram, std::uint64_t uptime) {
  // One statement sets all three columns, so a reader sees the old set or the new one, never a mix
  // of two refreshes.
  co_return StatusOf(co_await db.Query(kUpdateSystemInfo, machine_id, hostname, ram, uptime));
}

}  // namespace orlane::database
