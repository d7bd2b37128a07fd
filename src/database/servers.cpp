#include "database/servers.h"

#include "database/instance_lock.h"
#include "database/package_stats.h"
#include "database/rows.h"
#include "logging/log.h"

namespace orlane::database {

namespace {

constexpr std::string_view kServerColumns =
    "machine_id, hoster, communication_host, communication_port, communication_token, hostname, ram, uptime, "
    "status, last_reported, firewall_enabled, sync_firewall, cost, billing_period, relay_client_id, "
    "relay_server_id, server_name, is_online, auto_update";

// The same columns qualified with the table alias s.
constexpr std::string_view kServerColumnsOfS =
    "s.machine_id, s.hoster, s.communication_host, s.communication_port, s.communication_token, s.hostname, "
    "s.ram, s.uptime, s.status, s.last_reported, s.firewall_enabled, s.sync_firewall, s.cost, s.billing_period, "
    "s.relay_client_id, s.relay_server_id, s.server_name, s.is_online, s.auto_update";

constexpr std::string_view kBlockDeviceColumnsOfB =
    "b.id, b.server_id, b.name, b.family, b.serial_number, b.model, b.smart_status, b.rotation_per_minute, "
    "b.capacity, b.drive_type, b.warning_temperature, b.critical_temperature";

// The columns of the server rows of one result, found once for all its rows.
struct ServerColumns {
  explicit ServerColumns(const pg::QueryResult& r)
      : machineId(r.Find("machine_id")),
        hoster(r.Find("hoster")),
        communicationHost(r.Find("communication_host")),
        communicationPort(r.Find("communication_port")),
        communicationToken(r.Find("communication_token")),
        hostname(r.Find("hostname")),
        ram(r.Find("ram")),
        uptime(r.Find("uptime")),
        status(r.Find("status")),
        lastReported(r.Find("last_reported")),
        firewallEnabled(r.Find("firewall_enabled")),
        syncFirewall(r.Find("sync_firewall")),
        cost(r.Find("cost")),
        billingPeriod(r.Find("billing_period")),
        relayClientId(r.Find("relay_client_id")),
        relayServerId(r.Find("relay_server_id")),
        serverName(r.Find("server_name")),
        isOnline(r.Find("is_online")),
        autoUpdate(r.Find("auto_update")) {}
  pg::Column machineId, hoster, communicationHost, communicationPort, communicationToken, hostname, ram, uptime, status,
      lastReported, firewallEnabled, syncFirewall, cost, billingPeriod, relayClientId, relayServerId, serverName,
      isOnline, autoUpdate;
};

// The counter columns of the statistics variant.
struct PackageStatsColumns {
  explicit PackageStatsColumns(const pg::QueryResult& r)
      : updateCount(r.Find("update_count")),
        installedCount(r.Find("installed_count")),
        autoInstalledCount(r.Find("auto_installed_count")),
        availableCount(r.Find("available_count")) {}
  pg::Column updateCount, installedCount, autoInstalledCount, availableCount;
};

// A column the refresh fills: NULL (not yet refreshed) reads as the empty value.
template <class T>
util::Status ReadOrEmpty(const pg::Row& row, const pg::Column& column, T& out) {
  if (column.index >= 0 && row.IsNull(column)) {
    out = T{};
    return {};
  }
  return row.Scan(column, out);
}

// Reads into every field of s, so that one record can be reused for row after row.
util::Status ReadServer(const pg::Row& row, const ServerColumns& c, Server& s) {
  if (auto read = ReadOrEmpty(row, c.hostname, s.Hostname); !read) return read;
  if (auto read = ReadOrEmpty(row, c.ram, s.Ram); !read) return read;
  if (auto read = ReadOrEmpty(row, c.uptime, s.Uptime); !read) return read;
  if (auto read = ReadOrEmpty(row, c.isOnline, s.IsOnline); !read) return read;
  return pg::RowReader(row)
      .Read(c.machineId, s.MachineId)
      .Read(c.hoster, s.Hoster)
      .Read(c.communicationHost, s.CommunicationHost)
      .Read(c.communicationPort, s.CommunicationPort)
      .Read(c.communicationToken, s.CommunicationToken)
      .Read(c.status, s.Status)
      .Read(c.lastReported, s.LastReported)
      .Read(c.firewallEnabled, s.FirewallEnabled)
      .Read(c.syncFirewall, s.SyncFirewall)
      .Read(c.cost, s.Cost)
      .Read(c.billingPeriod, s.BillingPeriod)
      .Read(c.relayClientId, s.RelayClientId)
      .Read(c.relayServerId, s.RelayServerId)
      .Read(c.serverName, s.ServerName)
      .Read(c.autoUpdate, s.AutoUpdate)
      .Finish();
}

util::Status ReadPackageStats(const pg::Row& row, const PackageStatsColumns& c, PackageStats& p) {
  return pg::RowReader(row)
      .Read(c.updateCount, p.UpdateCount)
      .Read(c.installedCount, p.InstalledCount)
      .Read(c.autoInstalledCount, p.AutoInstalledCount)
      .Read(c.availableCount, p.AvailableCount)
      .Finish();
}

util::Status ReadBlockDevice(const pg::Row& row, BlockDevice& d) {
  return pg::RowReader(row)
      .Read("id", d.Id)
      .Read("server_id", d.ServerId)
      .Read("name", d.Name)
      .Read("family", d.Family)
      .Read("serial_number", d.SerialNumber)
      .Read("model", d.Model)
      .Read("smart_status", d.SmartStatus)
      .Read("rotation_per_minute", d.RotationPerMinute)
      .Read("capacity", d.Capacity)
      .Read("drive_type", d.DriveType)
      .Read("warning_temperature", d.WarningTemperature)
      .Read("critical_temperature", d.CriticalTemperature)
      .Finish();
}

util::Status ReadPartition(const pg::Row& row, Partition& p) {
  return pg::RowReader(row)
      .Read("id", p.Id)
      .Read("name", p.Name)
      .Read("size", p.Size)
      .Read("file_system", p.FileSystem)
      .Read("mount_point", p.Mountpoint)
      .Read("server_id", p.ServerId)
      .Finish();
}

// An aggregated JSON array whose objects carry "id" beside the record's own members.
template <class T>
util::Status ReadWithIds(const pg::Row& row, std::string_view column, std::vector<T>& out) {
  using util::ReadJson;
  boost::json::value items;
  if (auto s = ReadJsonColumn(row, column, items); !s) return s;
  if (auto s = ReadJson(items, out); !s) return s;
  for (std::size_t i = 0; i < out.size(); ++i) {
    util::JsonObjectReader r(items.as_array()[i]);
    if (auto s = r.Field("id", out[i].Id).Finish(); !s) return s;
  }
  return {};
}

asio::awaitable<util::Result<std::vector<Server>>> SelectServersWith(pg::Queryable& db, std::string sql,
                                                                     pg::Params params) {
  auto result = co_await db.QueryParams(std::move(sql), std::move(params));
  if (!result) co_return result.error();
  co_return MapRows<Server>(*result, [columns = ServerColumns(*result)](const pg::Row& row, Server& s) {
    return ReadServer(row, columns, s);
  });
}

// The servers of a query over the server columns, with its parameters.
template <class... Args>
asio::awaitable<util::Result<std::vector<Server>>> SelectServers(pg::Queryable& db, std::string sql,
                                                                 const Args&... args) {
  return SelectServersWith(db, std::move(sql), pg::Params{pg::ToParam(args)...});
}

}  // namespace

// ---- JSON ----

void WriteJson(util::JsonWriter& w, const CpuCore& c) {
  w.BeginObject().Field("clockSpeed", c.ClockSpeed).Field("name", c.Name).EndObject();
}
util::Status ReadJson(const boost::json::value& v, CpuCore& c) {
  util::JsonObjectReader r(v);
  r.Field("clockSpeed", c.ClockSpeed).Field("name", c.Name);
  return r.Finish();
}

void WriteJson(util::JsonWriter& w, const Cpu& c) {
  w.BeginObject()
      .Field("vendor", c.Vendor)
      .Field("model", c.Model)
      .Field("architecture", c.Architecture)
      .Field("coreCount", c.CoreCount)
      .Field("cores", c.Cores)
      .EndObject();
}
util::Status ReadJson(const boost::json::value& v, Cpu& c) {
  util::JsonObjectReader r(v);
  r.Field("vendor", c.Vendor)
      .Field("model", c.Model)
      .Field("architecture", c.Architecture)
      .Field("coreCount", c.CoreCount)
      .Field("cores", c.Cores);
  return r.Finish();
}

void WriteJson(util::JsonWriter& w, const Partition& p) {
  w.BeginObject()
      .Field("name", p.Name)
      .Field("size", p.Size)
      .Field("fileSystem", p.FileSystem)
      .Field("mountpoint", p.Mountpoint)
      .EndObject();
}
util::Status ReadJson(const boost::json::value& v, Partition& p) {
  util::JsonObjectReader r(v);
  r.Field("name", p.Name).Field("size", p.Size).Field("fileSystem", p.FileSystem).Field("mountpoint", p.Mountpoint);
  return r.Finish();
}

namespace {
void WriteBlockDeviceMembers(util::JsonWriter& w, const BlockDevice& d) {
  w.Field("name", d.Name)
      .Field("family", d.Family)
      .Field("serialNumber", d.SerialNumber)
      .Field("model", d.Model)
      .Field("smartStatus", d.SmartStatus)
      .Field("rotationPerMinute", d.RotationPerMinute)
      .Field("capacity", d.Capacity)
      .Field("driveType", d.DriveType)
      .Field("warningTemperature", d.WarningTemperature)
      .Field("criticalTemperature", d.CriticalTemperature);
}
}  // namespace

void WriteJson(util::JsonWriter& w, const BlockDevice& d) {
  w.BeginObject();
  WriteBlockDeviceMembers(w, d);
  w.EndObject();
}
util::Status ReadJson(const boost::json::value& v, BlockDevice& d) {
  util::JsonObjectReader r(v);
  r.Field("name", d.Name)
      .Field("family", d.Family)
      .Field("serialNumber", d.SerialNumber)
      .Field("model", d.Model)
      .Field("smartStatus", d.SmartStatus)
      .Field("rotationPerMinute", d.RotationPerMinute)
      .Field("capacity", d.Capacity)
      .Field("driveType", d.DriveType)
      .Field("warningTemperature", d.WarningTemperature)
      .Field("criticalTemperature", d.CriticalTemperature);
  return r.Finish();
}

void WriteJson(util::JsonWriter& w, const BlockDeviceWithPower& d) {
  w.BeginObject();
  WriteBlockDeviceMembers(w, d);
  w.Field("powerOnTime", d.PowerOnTime).Field("powerCycleCount", d.PowerCycleCount);
  w.EndObject();
}

void WriteJson(util::JsonWriter& w, const Address& a) {
  w.BeginObject().Field("address", a.Address).Field("isV6", a.IsV6).EndObject();
}
util::Status ReadJson(const boost::json::value& v, Address& a) {
  util::JsonObjectReader r(v);
  r.Field("address", a.Address).Field("isV6", a.IsV6);
  return r.Finish();
}

void WriteJson(util::JsonWriter& w, const Interface& i) {
  w.BeginObject().Field("addresses", i.Addresses).Field("mac", i.Mac).Field("name", i.Name).EndObject();
}
util::Status ReadJson(const boost::json::value& v, Interface& i) {
  util::JsonObjectReader r(v);
  r.Field("addresses", i.Addresses).Field("mac", i.Mac).Field("name", i.Name);
  return r.Finish();
}

void WriteJson(util::JsonWriter& w, const OperatingSystem& o) {
  w.BeginObject().Field("version", o.Version).Field("name", o.Name).EndObject();
}
util::Status ReadJson(const boost::json::value& v, OperatingSystem& o) {
  util::JsonObjectReader r(v);
  r.Field("version", o.Version).Field("name", o.Name);
  return r.Finish();
}

void WriteJson(util::JsonWriter& w, const PackageStats& s) {
  w.BeginObject()
      .Field("updateCount", s.UpdateCount)
      .Field("installedCount", s.InstalledCount)
      .Field("autoInstalledCount", s.AutoInstalledCount)
      .Field("availableCount", s.AvailableCount)
      .EndObject();
}

void WriteJson(util::JsonWriter& w, const Server& s) {
  w.BeginObject()
      .Field("machineId", s.MachineId)
      .Field("hoster", s.Hoster)
      .Field("communicationHost", s.CommunicationHost)
      .Field("communicationPort", s.CommunicationPort)
      .Field("hostname", s.Hostname)
      .Field("ram", s.Ram)
      .Field("uptime", s.Uptime)
      .Field("status", static_cast<std::int64_t>(s.Status))
      .Field("lastReported", s.LastReported)
      .Field("firewallEnabled", s.FirewallEnabled)
      .Field("syncFirewall", s.SyncFirewall)
      .Field("cost", s.Cost)
      .Field("billingPeriod", s.BillingPeriod)
      .Field("serverName", s.ServerName)
      .Field("isOnline", s.IsOnline)
      .Field("autoUpdate", s.AutoUpdate);
  if (!s.Cpus.empty()) w.Field("cpus", s.Cpus);
  if (!s.Interfaces.empty()) w.Field("interfaces", s.Interfaces);
  if (!s.Partitions.empty()) w.Field("partitions", s.Partitions);
  if (!s.BlockDevices.empty()) w.Field("blockDevices", s.BlockDevices);
  if (s.PackageStats) w.Field("packageStats", *s.PackageStats);
  if (s.OperatingSystem) w.Field("operatingSystem", *s.OperatingSystem);
  if (s.RelayClient) {
    w.Key("relayClient");
    WriteJsonWithoutKeys(w, *s.RelayClient);
  }
  w.EndObject();
}

util::Status ReadJson(const boost::json::value& v, Server& s) {
  std::int64_t status = s.Status;
  util::JsonObjectReader r(v);
  r.Field("machineId", s.MachineId)
      .Field("hoster", s.Hoster)
      .Field("communicationHost", s.CommunicationHost)
      .Field("communicationPort", s.CommunicationPort)
      .Field("hostname", s.Hostname)
      .Field("ram", s.Ram)
      .Field("uptime", s.Uptime)
      .Field("status", status)
      .Field("lastReported", s.LastReported)
      .Field("firewallEnabled", s.FirewallEnabled)
      .Field("syncFirewall", s.SyncFirewall)
      .Field("cost", s.Cost)
      .Field("billingPeriod", s.BillingPeriod)
      .Field("serverName", s.ServerName)
      .Field("isOnline", s.IsOnline)
      .Field("autoUpdate", s.AutoUpdate);
  s.Status = static_cast<PackageStatus>(status);
  return r.Finish();
}

// ---- reads ----

asio::awaitable<util::Result<std::optional<Server>>> GetServer(pg::Queryable& db, const std::string& machine_id) {
  auto servers = co_await SelectServers(
      db, "select " + std::string(kServerColumns) + " from servers where machine_id = $1", machine_id);
  if (!servers) co_return servers.error();
  if (servers->empty()) co_return std::optional<Server>();
  co_return std::optional<Server>(std::move(servers->front()));
}

util::Status ServerList::ForEach(const std::function<void(const Server&)>& visit) const {
  const ServerColumns columns(rows_);
  std::optional<PackageStatsColumns> stats_columns;
  Server server;
  if (with_stats_) {
    stats_columns.emplace(rows_);
    server.PackageStats.emplace();
  }
  for (pg::Row row : rows_) {
    if (auto read = ReadServer(row, columns, server); !read) return read;
    if (stats_columns) {
      if (auto read = ReadPackageStats(row, *stats_columns, *server.PackageStats); !read) return read;
    }
    visit(server);
  }
  return {};
}

asio::awaitable<util::Result<ServerList>> QueryAllServers(pg::Queryable& db, bool with_stats) {
  const std::string sql = with_stats
                              ? "select " + std::string(kServerColumnsOfS) +
                                    ", ps.update_count, ps.installed_count, ps.auto_installed_count, ps.available_count"
                                    " from package_stats ps join servers s on s.machine_id = ps.server_id"
                                    " where ps.package_count > 0"
                              : "select " + std::string(kServerColumns) + " from servers order by hostname asc";
  auto result = co_await db.Query(sql);
  if (!result) co_return result.error();
  co_return ServerList(std::move(*result), with_stats);
}

asio::awaitable<util::Result<std::vector<Server>>> GetAllServers(pg::Queryable& db, bool with_stats) {
  auto list = co_await QueryAllServers(db, with_stats);
  if (!list) co_return list.error();
  std::vector<Server> servers;
  servers.reserve(list->Size());
  if (auto read = list->ForEach([&](const Server& s) { servers.push_back(s); }); !read) co_return read.error();
  co_return servers;
}

asio::awaitable<util::Result<PackageStats>> GetPackageStats(pg::Queryable& db, const std::string& machine_id) {
  auto result = co_await db.Query("select " + std::string(kPackageCounters) + " from packages p where p.server_id = $1",
                                  machine_id);
  if (!result) co_return result.error();
  auto row = OneRow(*result);
  if (!row) co_return row.error();
  PackageStats stats;
  if (auto s = ReadPackageStats(*row, PackageStatsColumns(*result), stats); !s) co_return s.error();
  co_return stats;
}

asio::awaitable<util::Result<std::vector<Cpu>>> GetServerCpu(pg::Queryable& db, const Server& server) {
  auto result = co_await db.Query(
      "select c.id, c.vendor, c.model, c.architecture, c.core_count, c.server_id, "
      "json_agg(json_build_object('id', cc.id, 'clockSpeed', cc.clock_speed, 'name', cc.name) order by cc.id) "
      "as cores "
      "from cpus c join cpu_cores cc on cc.cpu_id = c.id where c.server_id = $1 group by c.id",
      server.MachineId);
  if (!result) co_return result.error();
  co_return MapRows<Cpu>(*result, [](const pg::Row& row, Cpu& c) {
    auto s = pg::RowReader(row)
                 .Read("id", c.Id)
                 .Read("vendor", c.Vendor)
                 .Read("model", c.Model)
                 .Read("architecture", c.Architecture)
                 .Read("core_count", c.CoreCount)
                 .Read("server_id", c.ServerId)
                 .Finish();
    if (!s) return s;
    if (s = ReadWithIds(row, "cores", c.Cores); !s) return s;
    for (CpuCore& core : c.Cores) core.CpuId = c.Id;
    return util::Status();
  });
}

asio::awaitable<util::Result<std::vector<Interface>>> GetNetworkInterfaces(pg::Queryable& db, const Server& server) {
  auto result = co_await db.Query(
      "select i.id, i.mac, i.name, i.server_id, "
      "json_agg(json_build_object('id', a.id, 'address', a.address, 'isV6', a.is_v6) order by a.address::inet) "
      "as addresses "
      "from interfaces i join addresses a on a.interface_id = i.id where i.server_id = $1 "
      "group by i.id order by i.name",
      server.MachineId);
  if (!result) co_return result.error();
  co_return MapRows<Interface>(*result, [](const pg::Row& row, Interface& i) {
    auto s = pg::RowReader(row)
                 .Read("id", i.Id)
                 .Read("mac", i.Mac)
                 .Read("name", i.Name)
                 .Read("server_id", i.ServerId)
                 .Finish();
    if (!s) return s;
    if (s = ReadWithIds(row, "addresses", i.Addresses); !s) return s;
    for (Address& a : i.Addresses) a.InterfaceId = i.Id;
    return util::Status();
  });
}

asio::awaitable<util::Result<std::vector<BlockDeviceWithPower>>> GetBlockDevicesWithPower(pg::Queryable& db,
                                                                                          const Server& server) {
  auto result =
      co_await db.Query("select " + std::string(kBlockDeviceColumnsOfB) +
                            ", max(bd.power_on_time) as power_on_time, max(bd.power_cycle_count) as power_cycle_count "
                            "from block_devices b "
                            "join block_device_data_point bd on bd.device = b.name "
                            "join data_point d on d.id = bd.data_point_id and d.server_id = b.server_id "
                            "where b.server_id = $1 and b.capacity > 0 group by b.id",
                        server.MachineId);
  if (!result) co_return result.error();
  co_return MapRows<BlockDeviceWithPower>(*result, [](const pg::Row& row, BlockDeviceWithPower& d) {
    if (auto s = ReadBlockDevice(row, d); !s) return s;
    return pg::RowReader(row)
        .Read("power_on_time", d.PowerOnTime)
        .Read("power_cycle_count", d.PowerCycleCount)
        .Finish();
  });
}

asio::awaitable<util::Result<BlockDevice>> GetBlockDeviceByName(pg::Queryable& db, const std::string& machine_id,
                                                                const std::string& name) {
  auto result = co_await db.Query(
      "select " + std::string(kBlockDeviceColumnsOfB) + " from block_devices b where b.server_id = $1 and b.name = $2",
      machine_id, name);
  if (!result) co_return result.error();
  auto row = OneRow(*result);
  if (!row) co_return row.error();
  BlockDevice device;
  if (auto s = ReadBlockDevice(*row, device); !s) co_return s.error();
  co_return device;
}

asio::awaitable<util::Result<std::vector<Partition>>> GetPartitions(pg::Queryable& db, const std::string& machine_id) {
  auto result = co_await db.Query(
      "select id, name, size, file_system, mount_point, server_id from partitions where server_id = $1", machine_id);
  if (!result) co_return result.error();
  co_return MapRows<Partition>(*result, ReadPartition);
}

asio::awaitable<util::Result<std::vector<BlockDevice>>> GetBlockDevices(pg::Queryable& db,
                                                                        const std::string& machine_id) {
  auto result = co_await db.Query(
      "select " + std::string(kBlockDeviceColumnsOfB) + " from block_devices b where b.server_id = $1", machine_id);
  if (!result) co_return result.error();
  co_return MapRows<BlockDevice>(*result, ReadBlockDevice);
}

asio::awaitable<util::Result<Server>> GetFullServer(pg::Queryable& db, const std::string& machine_id) {
  auto loaded = co_await GetServer(db, machine_id);
  if (!loaded) co_return loaded.error();
  if (!*loaded) co_return NoRows();
  Server server = std::move(**loaded);

  auto stats = co_await GetPackageStats(db, machine_id);
  if (!stats) co_return stats.error();
  server.PackageStats = *stats;

  auto systems =
      co_await db.Query("select id, version, name, server_id from operating_systems where server_id = $1", machine_id);
  if (!systems) co_return systems.error();
  auto system = OneRow(*systems);
  if (!system) co_return system.error();
  server.OperatingSystem.emplace();
  auto s = pg::RowReader(*system)
               .Read("id", server.OperatingSystem->Id)
               .Read("version", server.OperatingSystem->Version)
               .Read("name", server.OperatingSystem->Name)
               .Read("server_id", server.OperatingSystem->ServerId)
               .Finish();
  if (!s) co_return s.error();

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
  co_return co_await SelectServers(
      db, "select " + std::string(kServerColumns) + " from servers where sync_firewall = true and is_online = true");
}

asio::awaitable<util::Result<std::vector<Server>>> GetOnlineServersWithStatus(pg::Queryable& db, PackageStatus status) {
  co_return co_await SelectServers(
      db, "select " + std::string(kServerColumns) + " from servers where is_online = true and status = $1", status);
}

asio::awaitable<util::Result<std::vector<Server>>> GetServersByRelay(pg::Queryable& db, std::int64_t relay_server_id,
                                                                     std::optional<std::int64_t> relay_client_id) {
  if (relay_client_id) {
    co_return co_await SelectServers(
        db,
        "select " + std::string(kServerColumns) + " from servers where relay_server_id = $1 and relay_client_id = $2",
        relay_server_id, *relay_client_id);
  }
  co_return co_await SelectServers(
      db, "select " + std::string(kServerColumns) + " from servers where relay_server_id = $1", relay_server_id);
}

// ---- writes ----

asio::awaitable<util::Status> InsertServer(pg::Queryable& db, const Server& server) {
  co_return StatusOf(co_await db.Query(
      "insert into servers (machine_id, communication_host, communication_port, communication_token, hoster, "
      "status, auto_update, firewall_enabled, sync_firewall, last_reported, cost, billing_period, server_name) "
      "values ($1, $2, $3, $4, $5, 0, true, false, false, 0, 0, 0, '')",
      server.MachineId, server.CommunicationHost, server.CommunicationPort, server.CommunicationToken, server.Hoster));
}

asio::awaitable<util::Status> DeleteServer(pg::Queryable& db, const std::string& machine_id) {
  co_return StatusOf(co_await db.Query("delete from servers where machine_id = $1", machine_id));
}

asio::awaitable<util::Status> UpdateServerSettings(pg::Queryable& db, const std::string& machine_id,
                                                   const std::string& server_name, std::int64_t billing_period,
                                                   float cost) {
  co_return StatusOfServerUpdate(
      co_await db.Query("update servers set server_name = $2, billing_period = $3, cost = $4 where machine_id = $1",
                        machine_id, server_name, billing_period, cost));
}

asio::awaitable<util::Status> SetPackageStatus(pg::Queryable& db, const Server& server, PackageStatus status,
                                               const std::string& instance) {
  std::optional<std::string> owner;
  if (status != PackageStatusNothingStarted) owner = instance;
  co_return StatusOf(co_await db.Query("update servers set status = $2, status_owner = $3 where machine_id = $1",
                                       server.MachineId, status, owner));
}

asio::awaitable<util::Result<std::vector<std::string>>> ResetPackageStatuses(pg::Queryable& db) {
  const std::string sql =
      "update servers set status = $1, status_owner = null where status <> $1 and "
      "(status_owner is null or not " +
      InstanceIsRunning("status_owner") + ") returning hostname";
  auto reset = co_await db.Query(sql, static_cast<std::int64_t>(PackageStatusNothingStarted));
  if (!reset) co_return reset.error();
  std::vector<std::string> hostnames;
  for (int i = 0; i < reset->RowCount(); ++i) hostnames.emplace_back((*reset)[i].Text("hostname"));
  co_return hostnames;
}

asio::awaitable<util::Status> SetOnline(pg::Queryable& db, const std::string& machine_id, bool online) {
  util::Status stored =
      StatusOf(co_await db.Query("update servers set is_online = $2 where machine_id = $1", machine_id, online));
  if (!stored) {
    logging::Error("Failed to store the online state", {{"machineId", machine_id}, {"error", stored.error()}});
  }
  co_return stored;
}

asio::awaitable<util::Status> SetAutoUpdate(pg::Queryable& db, const std::string& machine_id, bool auto_update) {
  co_return StatusOfServerUpdate(
      co_await db.Query("update servers set auto_update = $2 where machine_id = $1", machine_id, auto_update));
}

asio::awaitable<util::Status> EnableFirewallSync(pg::Queryable& db, const std::string& machine_id) {
  co_return StatusOfServerUpdate(
      co_await db.Query("update servers set sync_firewall = true where machine_id = $1", machine_id));
}

asio::awaitable<util::Status> SetFirewallEnabled(pg::Queryable& db, const std::string& machine_id, bool enabled) {
  co_return StatusOfServerUpdate(
      co_await db.Query("update servers set firewall_enabled = $2 where machine_id = $1", machine_id, enabled));
}

asio::awaitable<util::Status> UpdateSystemInfo(pg::Queryable& db, const std::string& machine_id,
                                               const std::string& hostname, std::uint64_t ram, std::uint64_t uptime) {
  co_return StatusOf(co_await db.Query("update servers set hostname = $2, ram = $3, uptime = $4 where machine_id = $1",
                                       machine_id, hostname, ram, uptime));
}

namespace {

// Inserts one row and returns the generated id.
asio::awaitable<util::Result<std::int64_t>> InsertReturningIdWith(pg::Queryable& db, std::string sql,
                                                                  pg::Params params) {
  auto result = co_await db.QueryParams(std::move(sql), std::move(params));
  if (!result) co_return result.error();
  auto row = OneRow(*result);
  if (!row) co_return row.error();
  co_return row->Get<std::int64_t>("id");
}

template <class... Args>
asio::awaitable<util::Result<std::int64_t>> InsertReturningId(pg::Queryable& db, std::string sql, const Args&... args) {
  return InsertReturningIdWith(db, std::move(sql), pg::Params{pg::ToParam(args)...});
}

}  // namespace

asio::awaitable<util::Status> ReplaceInventory(pg::Queryable& db, const std::string& machine_id, Inventory& inventory) {
  for (const char* table : {"interfaces", "operating_systems", "partitions", "block_devices", "cpus"}) {
    auto deleted = co_await db.Query("delete from " + std::string(table) + " where server_id = $1", machine_id);
    if (!deleted) co_return deleted.error();
  }
  for (Interface& i : inventory.Interfaces) {
    i.ServerId = machine_id;
    auto id =
        co_await InsertReturningId(db, "insert into interfaces (mac, name, server_id) values ($1, $2, $3) returning id",
                                   i.Mac, i.Name, machine_id);
    if (!id) co_return id.error();
    i.Id = *id;
    for (Address& a : i.Addresses) {
      a.InterfaceId = i.Id;
      auto address_id = co_await InsertReturningId(
          db, "insert into addresses (address, is_v6, interface_id) values ($1, $2, $3) returning id", a.Address,
          a.IsV6, a.InterfaceId);
      if (!address_id) co_return address_id.error();
      a.Id = *address_id;
    }
  }
  for (OperatingSystem& o : inventory.OperatingSystems) {
    o.ServerId = machine_id;
    auto id = co_await InsertReturningId(
        db, "insert into operating_systems (version, name, server_id) values ($1, $2, $3) returning id", o.Version,
        o.Name, machine_id);
    if (!id) co_return id.error();
    o.Id = *id;
  }
  for (Partition& p : inventory.Partitions) {
    p.ServerId = machine_id;
    auto id = co_await InsertReturningId(
        db,
        "insert into partitions (name, size, file_system, mount_point, server_id) values ($1, $2, $3, $4, $5) "
        "returning id",
        p.Name, p.Size, p.FileSystem, p.Mountpoint, machine_id);
    if (!id) co_return id.error();
    p.Id = *id;
  }
  for (BlockDevice& d : inventory.BlockDevices) {
    d.ServerId = machine_id;
    auto id = co_await InsertReturningId(
        db,
        "insert into block_devices (server_id, name, family, serial_number, model, smart_status, "
        "rotation_per_minute, capacity, drive_type, warning_temperature, critical_temperature) "
        "values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) returning id",
        machine_id, d.Name, d.Family, d.SerialNumber, d.Model, d.SmartStatus, d.RotationPerMinute, d.Capacity,
        d.DriveType, d.WarningTemperature, d.CriticalTemperature);
    if (!id) co_return id.error();
    d.Id = *id;
  }
  for (Cpu& c : inventory.Cpus) {
    c.ServerId = machine_id;
    auto id = co_await InsertReturningId(
        db,
        "insert into cpus (vendor, model, architecture, core_count, server_id) values ($1, $2, $3, $4, $5) "
        "returning id",
        c.Vendor, c.Model, c.Architecture, c.CoreCount, machine_id);
    if (!id) co_return id.error();
    c.Id = *id;
    for (CpuCore& core : c.Cores) {
      core.CpuId = c.Id;
      auto core_id = co_await InsertReturningId(
          db, "insert into cpu_cores (clock_speed, name, cpu_id) values ($1, $2, $3) returning id", core.ClockSpeed,
          core.Name, core.CpuId);
      if (!core_id) co_return core_id.error();
      core.Id = *core_id;
    }
  }
  co_return util::Status();
}

}  // namespace orlane::database
