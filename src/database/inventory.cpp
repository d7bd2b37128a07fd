#include "database/inventory.h"

#include "database/pg/record_rows.h"
#include "database/rows.h"
#include "database/servers.h"

namespace orlane::database {

namespace {

// Each processor with its cores aggregated as a JSON array (objects with "id" beside the core's
// own members).
const std::string kSelectCpusWithCores =
    "select " + pg::ColumnList<Cpu>("c") +
    ", json_agg(json_build_object('id', cc.id, 'clockSpeed', cc.clock_speed, 'name', cc.name) order by cc.id) "
    "as cores from cpus c join cpu_cores cc on cc.cpu_id = c.id where c.server_id = $1 group by c.id";

// Each interface with its addresses aggregated as a JSON array, in inet order.
const std::string kSelectInterfacesWithAddresses =
    "select " + pg::ColumnList<Interface>("i") +
    ", json_agg(json_build_object('id', a.id, 'address', a.address, 'isV6', a.is_v6) order by a.address::inet) "
    "as addresses from interfaces i join addresses a on a.interface_id = i.id where i.server_id = $1 "
    "group by i.id order by i.name";

// The largest figures come from block_device_power (see MigrateSchema), which reads the values
// of each data point in its own day.
const std::string kSelectBlockDevicesWithPower =
    "select " + pg::ColumnList<BlockDevice>("b") +
    ", p.power_on_time, p.power_cycle_count from block_devices b "
    "join block_device_power($1) p on p.device = b.name where b.server_id = $1 and b.capacity > 0";

const std::string kSelectBlockDeviceByName =
    "select " + pg::ColumnList<BlockDevice>() + " from block_devices where server_id = $1 and name = $2";
const std::string kSelectBlockDevices =
    "select " + pg::ColumnList<BlockDevice>() + " from block_devices where server_id = $1";
const std::string kSelectPartitions = "select " + pg::ColumnList<Partition>() + " from partitions where server_id = $1";
const std::string kSelectOperatingSystems =
    "select " + pg::ColumnList<OperatingSystem>() + " from operating_systems where server_id = $1";

// The tables of one machine's inventory, each cleared by its server_id (addresses and cores
// go with their interface and processor).
constexpr std::string_view kInventoryTables[] = {"interfaces", "operating_systems", "partitions", "block_devices",
                                                 "cpus"};

const std::string kInsertInterface = pg::InsertStatement<Interface>("interfaces", " returning id");
const std::string kInsertAddress = pg::InsertStatement<Address>("addresses", " returning id");
const std::string kInsertOperatingSystem = pg::InsertStatement<OperatingSystem>("operating_systems", " returning id");
const std::string kInsertPartition = pg::InsertStatement<Partition>("partitions", " returning id");
const std::string kInsertBlockDevice = pg::InsertStatement<BlockDevice>("block_devices", " returning id");
const std::string kInsertCpu = pg::InsertStatement<Cpu>("cpus", " returning id");
const std::string kInsertCpuCore = pg::InsertStatement<CpuCore>("cpu_cores", " returning id");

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

// The records of a query over the columns of T.
template <class T>
asio::awaitable<util::Result<std::vector<T>>> SelectRecords(pg::Queryable& db, const std::string& sql,
                                                            const std::string& machine_id) {
  auto result = co_await db.Query(sql, machine_id);
  if (!result) co_return result.error();
  co_return MapRows<T>(*result, pg::RecordColumns<T>(*result));
}

// Inserts the record with its statement and writes the generated id back into it.
template <class T>
asio::awaitable<util::Status> InsertRecord(pg::Queryable& db, const std::string& sql, T& record) {
  auto result = co_await db.QueryParams(sql, pg::InsertParams(record));
  if (!result) co_return result.error();
  auto row = OneRow(*result);
  if (!row) co_return row.error();
  auto id = row->template Get<std::int64_t>("id");
  if (!id) co_return id.error();
  record.Id = *id;
  co_return util::Status();
}

// Inserts each record of the machine's list with its statement.
template <class T>
asio::awaitable<util::Status> InsertAll(pg::Queryable& db, const std::string& sql, const std::string& machine_id,
                                        std::vector<T>& records) {
  for (T& record : records) {
    record.ServerId = machine_id;
    if (auto s = co_await InsertRecord(db, sql, record); !s) co_return s;
  }
  co_return util::Status();
}

}  // namespace

// ---- reads ----

asio::awaitable<util::Result<std::vector<Cpu>>> GetServerCpu(pg::Queryable& db, const Server& server) {
  auto result = co_await db.Query(kSelectCpusWithCores, server.MachineId);
  if (!result) co_return result.error();
  co_return MapRows<Cpu>(*result, [columns = pg::RecordColumns<Cpu>(*result)](const pg::Row& row, Cpu& c) {
    if (auto s = columns(row, c); !s) return s;
    if (auto s = ReadWithIds(row, "cores", c.Cores); !s) return s;
    for (CpuCore& core : c.Cores) core.CpuId = c.Id;
    return util::Status();
  });
}

asio::awaitable<util::Result<std::vector<Interface>>> GetNetworkInterfaces(pg::Queryable& db, const Server& server) {
  auto result = co_await db.Query(kSelectInterfacesWithAddresses, server.MachineId);
  if (!result) co_return result.error();
  co_return MapRows<Interface>(*result,
                               [columns = pg::RecordColumns<Interface>(*result)](const pg::Row& row, Interface& i) {
                                 if (auto s = columns(row, i); !s) return s;
                                 if (auto s = ReadWithIds(row, "addresses", i.Addresses); !s) return s;
                                 for (Address& a : i.Addresses) a.InterfaceId = i.Id;
                                 return util::Status();
                               });
}

asio::awaitable<util::Result<std::vector<BlockDeviceWithPower>>> GetBlockDevicesWithPower(pg::Queryable& db,
                                                                                          const Server& server) {
  co_return co_await SelectRecords<BlockDeviceWithPower>(db, kSelectBlockDevicesWithPower, server.MachineId);
}

asio::awaitable<util::Result<BlockDevice>> GetBlockDeviceByName(pg::Queryable& db, const std::string& machine_id,
                                                                const std::string& name) {
  auto result = co_await db.Query(kSelectBlockDeviceByName, machine_id, name);
  if (!result) co_return result.error();
  auto row = OneRow(*result);
  if (!row) co_return row.error();
  BlockDevice device;
  if (auto s = pg::RecordColumns<BlockDevice>(*result)(*row, device); !s) co_return s.error();
  co_return device;
}

asio::awaitable<util::Result<std::vector<Partition>>> GetPartitions(pg::Queryable& db, const std::string& machine_id) {
  co_return co_await SelectRecords<Partition>(db, kSelectPartitions, machine_id);
}

asio::awaitable<util::Result<std::vector<BlockDevice>>> GetBlockDevices(pg::Queryable& db,
                                                                        const std::string& machine_id) {
  co_return co_await SelectRecords<BlockDevice>(db, kSelectBlockDevices, machine_id);
}

asio::awaitable<util::Result<OperatingSystem>> GetOperatingSystem(pg::Queryable& db, const std::string& machine_id) {
  auto result = co_await db.Query(kSelectOperatingSystems, machine_id);
  if (!result) co_return result.error();
  auto row = OneRow(*result);
  if (!row) co_return row.error();
  OperatingSystem system;
  if (auto s = pg::RecordColumns<OperatingSystem>(*result)(*row, system); !s) co_return s.error();
  co_return system;
}

// ---- writes ----

asio::awaitable<util::Status> ReplaceInventory(pg::Queryable& db, const std::string& machine_id, Inventory& inventory) {
  for (std::string_view table : kInventoryTables) {
    auto deleted = co_await db.Query("delete from " + std::string(table) + " where server_id = $1", machine_id);
    if (!deleted) co_return deleted.error();
  }
  for (Interface& i : inventory.Interfaces) {
    i.ServerId = machine_id;
    if (auto s = co_await InsertRecord(db, kInsertInterface, i); !s) co_return s;
    for (Address& a : i.Addresses) {
      a.InterfaceId = i.Id;
      if (auto s = co_await InsertRecord(db, kInsertAddress, a); !s) co_return s;
    }
  }
  if (auto s = co_await InsertAll(db, kInsertOperatingSystem, machine_id, inventory.OperatingSystems); !s) co_return s;
  if (auto s = co_await InsertAll(db, kInsertPartition, machine_id, inventory.Partitions); !s) co_return s;
  if (auto s = co_await InsertAll(db, kInsertBlockDevice, machine_id, inventory.BlockDevices); !s) co_return s;
  for (Cpu& c : inventory.Cpus) {
    c.ServerId = machine_id;
    if (auto s = co_await InsertRecord(db, kInsertCpu, c); !s) co_return s;
    for (CpuCore& core : c.Cores) {
      core.CpuId = c.Id;
      if (auto s = co_await InsertRecord(db, kInsertCpuCore, core); !s) co_return s;
    }
  }
  co_return util::Status();
}

}  // namespace orlane::database
