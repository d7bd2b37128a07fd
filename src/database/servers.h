#pragma once
// The servers: one row of `servers` per managed machine, read together with its inventory
// (database/inventory.h) and its package counters where an operation says so.
//
// Each record describes its fields once (util/fields.h); its JSON and its columns follow.
// Every operation returns new records owned by the caller and the database error unchanged;
// nothing is cached. All operations are safe to call from several coroutines at once (each
// statement runs on its own pooled connection unless a transaction is passed).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/inventory.h"
#include "database/pg/queryable.h"
#include "database/relay.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::database {

namespace asio = boost::asio;

// The package work running on a server.
enum PackageStatus : std::int64_t {
  PackageStatusNothingStarted = 0,
  PackageStatusInstallingPackages = 1,
  PackageStatusUpdatingPackages = 2,
  PackageStatusRemovingPackages = 3,
};

struct PackageStats {
  std::int64_t UpdateCount = 0;
  std::int64_t InstalledCount = 0;
  std::int64_t AutoInstalledCount = 0;
  std::int64_t AvailableCount = 0;
};
// The counter columns are those of kPackageCounters (database/package_stats.h).
constexpr auto FieldsOf(const PackageStats* /*record*/) {
  return std::tuple{util::Field("updateCount", "update_count", &PackageStats::UpdateCount),
                    util::Field("installedCount", "installed_count", &PackageStats::InstalledCount),
                    util::Field("autoInstalledCount", "auto_installed_count", &PackageStats::AutoInstalledCount),
                    util::Field("availableCount", "available_count", &PackageStats::AvailableCount)};
}

struct Server {
  std::string MachineId;
  std::string Hoster;
  std::string CommunicationHost;
  std::uint16_t CommunicationPort = 0;
  std::string CommunicationToken;  // secret: never written to JSON
  std::string Hostname;
  std::uint64_t Ram = 0;     // bytes
  std::uint64_t Uptime = 0;  // seconds
  PackageStatus Status = PackageStatusNothingStarted;
  std::int64_t LastReported = 0;  // pending updates at the last package refresh
  bool FirewallEnabled = false;
  bool SyncFirewall = false;
  float Cost = 0;
  std::int64_t BillingPeriod = 0;  // months
  std::optional<std::int64_t> RelayClientId;
  std::optional<std::int64_t> RelayServerId;
  std::string ServerName;
  bool IsOnline = false;
  bool AutoUpdate = false;
  // Details: filled only by the operations that say so.
  std::vector<Cpu> Cpus;
  std::vector<Interface> Interfaces;
  std::vector<Partition> Partitions;
  std::vector<BlockDeviceWithPower> BlockDevices;
  std::optional<database::PackageStats> PackageStats;
  std::optional<database::OperatingSystem> OperatingSystem;
  std::optional<database::RelayClient> RelayClient;
};
// The columns of `servers`. Hostname, ram, uptime and is_online, which the first refresh after
// enrolment fills, read as "", 0 and false while they are NULL. The communication token and the
// relay ids are never part of the JSON, neither written nor read.
constexpr auto FieldsOf(const Server* /*record*/) {
  using util::Field;
  return std::tuple{Field("machineId", "machine_id", &Server::MachineId),
                    Field("hoster", "hoster", &Server::Hoster),
                    Field("communicationHost", "communication_host", &Server::CommunicationHost),
                    Field("communicationPort", "communication_port", &Server::CommunicationPort),
                    Field("", "communication_token", &Server::CommunicationToken),
                    Field("hostname", "hostname", &Server::Hostname, util::FieldEmptyWhenNull),
                    Field("ram", "ram", &Server::Ram, util::FieldEmptyWhenNull),
                    Field("uptime", "uptime", &Server::Uptime, util::FieldEmptyWhenNull),
                    Field("status", "status", &Server::Status),
                    Field("lastReported", "last_reported", &Server::LastReported),
                    Field("firewallEnabled", "firewall_enabled", &Server::FirewallEnabled),
                    Field("syncFirewall", "sync_firewall", &Server::SyncFirewall),
                    Field("cost", "cost", &Server::Cost),
                    Field("billingPeriod", "billing_period", &Server::BillingPeriod),
                    Field("", "relay_client_id", &Server::RelayClientId),
                    Field("", "relay_server_id", &Server::RelayServerId),
                    Field("serverName", "server_name", &Server::ServerName),
                    Field("isOnline", "is_online", &Server::IsOnline, util::FieldEmptyWhenNull),
                    Field("autoUpdate", "auto_update", &Server::AutoUpdate)};
}
// The described members, then "cpus","interfaces","partitions","blockDevices" (each left out
// when empty), "packageStats","operatingSystem","relayClient" (each left out when absent; the
// relay client without its private and pre-shared keys). Reading takes the described members
// only (see FieldsOf).
void WriteJson(util::JsonWriter& w, const Server& s);

// ---- reads ----

// Every read of server rows: hostname, ram, uptime and is_online, which the first refresh
// after enrolment fills, read as "", 0 and false while they are NULL; any other NULL column
// (except the relay ids) fails the read.

// The server row with that machine id, or nullopt. Fails when the query fails or the row
// cannot be read (see above).
asio::awaitable<util::Result<std::optional<Server>>> GetServer(pg::Queryable& db, const std::string& machine_id);

// How many servers are online and how many are not.
struct OnlineCounts {
  std::int64_t online = 0;
  std::int64_t offline = 0;
};
asio::awaitable<util::Result<OnlineCounts>> CountOnline(pg::Queryable& db);

// The rows of the server list, turned into records one at a time, so that a large fleet is
// never held as records all at once. Owns its rows; safe to read from one thread at a time.
class ServerList {
 public:
  ServerList(pg::QueryResult rows, bool with_stats) : rows_(std::move(rows)), with_stats_(with_stats) {}

  std::size_t Size() const { return static_cast<std::size_t>(rows_.RowCount()); }
  // Reads each row, in the list's order, into one record and calls visit with it; the record
  // is overwritten by the next row, so visit copies what it keeps. Stops at the first row that
  // cannot be read and returns its error (the rows before it have been visited).
  util::Status ForEach(const std::function<void(const Server&)>& visit) const;

 private:
  pg::QueryResult rows_;
  bool with_stats_;
};

// withStats false: every server ordered by hostname ascending, no details.
// withStats true: only servers with at least one package, each with PackageStats; no order.
// Fails when the query fails; unreadable rows fail ForEach.
asio::awaitable<util::Result<ServerList>> QueryAllServers(pg::Queryable& db, bool with_stats);

// The first `limit` servers of QueryAllServers without stats (by hostname ascending).
asio::awaitable<util::Result<ServerList>> QueryFirstServers(pg::Queryable& db, std::int64_t limit);

// QueryAllServers read into records at once (fails on the first unreadable row).
asio::awaitable<util::Result<std::vector<Server>>> GetAllServers(pg::Queryable& db, bool with_stats);

// The server with PackageStats, OperatingSystem, Cpus, Partitions, BlockDevices and
// Interfaces (not RelayClient). Fails when any step fails: a missing server ("no rows in
// result set"), not exactly one operating system row, an unreadable address.
asio::awaitable<util::Result<Server>> GetFullServer(pg::Queryable& db, const std::string& machine_id);

// The package counters over the server's packages (all 0 without packages).
asio::awaitable<util::Result<PackageStats>> GetPackageStats(pg::Queryable& db, const std::string& machine_id);

// Servers with sync_firewall and is_online both true.
asio::awaitable<util::Result<std::vector<Server>>> GetOnlineSyncingServers(pg::Queryable& db);
// Servers that are online and have the given package status.
asio::awaitable<util::Result<std::vector<Server>>> GetOnlineServersWithStatus(pg::Queryable& db, PackageStatus status);
// Servers with that relay server id (and, when given, that relay client id).
asio::awaitable<util::Result<std::vector<Server>>> GetServersByRelay(pg::Queryable& db, std::int64_t relay_server_id,
                                                                     std::optional<std::int64_t> relay_client_id);

// ---- writes ----
// Each write sets only the columns its operation is about; there is no write of a whole row
// from a record read earlier (it would undo concurrent changes of the other columns).

// Enrolment: inserts the row with machine id, communication host, port, token and hoster;
// status 0, auto_update true, firewall_enabled and sync_firewall false, last_reported 0, cost 0,
// billing_period 0, server_name ''. Also creates the machine's package partition.
// Fails on a duplicate machine id, host or token.
asio::awaitable<util::Status> InsertServer(pg::Queryable& db, const Server& server);

// Deletes the server and (by cascade and trigger) its inventory, data points, log entries
// and packages. Firewall rules and alerts stay.
asio::awaitable<util::Status> DeleteServer(pg::Queryable& db, const std::string& machine_id);

// The writes below that name a machine id fail with ErrServerNotFound (rows.h) when no server
// has it (any more).

// The operator's settings: server_name, billing_period and cost; no other column.
asio::awaitable<util::Status> UpdateServerSettings(pg::Queryable& db, const std::string& machine_id,
                                                   const std::string& server_name, std::int64_t billing_period,
                                                   float cost);

// status and the instance (pg::Pool::Instance) that does the work it names; no instance with
// PackageStatusNothingStarted.
asio::awaitable<util::Status> SetPackageStatus(pg::Queryable& db, const Server& server, PackageStatus status,
                                               const std::string& instance);
// Marks package work of the instance (status, not PackageStatusNothingStarted) in one statement,
// only while the server has none marked (status 0): true when it did, false when other work is
// marked or no server has the machine id. The claimer resets the status to 0 when its work ends.
asio::awaitable<util::Result<bool>> ClaimPackageStatus(pg::Queryable& db, const std::string& machine_id,
                                                       PackageStatus status, const std::string& instance);
// Sets the package status of servers whose package work a stopped instance left marked as
// running back to PackageStatusNothingStarted, and answers their host names. Work of an instance
// that holds its instance lock (database/instance_lock.h) is left alone: that instance still
// runs it. Work marked without an instance (by an earlier release) counts as left behind.
asio::awaitable<util::Result<std::vector<std::string>>> ResetPackageStatuses(pg::Queryable& db);
// Stores whether the agent of the server answered. A failure is logged here ("Failed to store the
// online state"), so the many callers that go on regardless need not.
asio::awaitable<util::Status> SetOnline(pg::Queryable& db, const std::string& machine_id, bool online);
asio::awaitable<util::Status> SetAutoUpdate(pg::Queryable& db, const std::string& machine_id, bool auto_update);
asio::awaitable<util::Status> EnableFirewallSync(pg::Queryable& db, const std::string& machine_id);
asio::awaitable<util::Status> SetFirewallEnabled(pg::Queryable& db, const std::string& machine_id, bool enabled);
// hostname, ram and uptime of one refresh (run inside its transaction).
asio::awaitable<util::Status> UpdateSystemInfo(pg::Queryable& db, const std::string& machine_id,
                                               const std::string& hostname, std::uint64_t ram, std::uint64_t uptime);

}  // namespace orlane::database
