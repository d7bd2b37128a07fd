#include "database/refresh.h"

#include "util/json.h"

namespace orlane::database::refresh {

namespace {

// Lists travel as one JSON array parameter whose members are named after the columns; the
// statements read it in array order.

constexpr const char* kUpdateServerData =
    "update servers set hostname = $2, ram = $3, uptime = $4 where machine_id = $1";

// Keys are drawn in list order before the rows are written, so each address can name its
// interface's key within the same statement.
constexpr const char* kInsertInterfaces =
    "with input as ("
    " select nextval(pg_get_serial_sequence('interfaces', 'id')) as id, e.ord, e.item"
    " from jsonb_array_elements($1::jsonb) with ordinality as e(item, ord) order by e.ord), "
    "inserted as ("
    " insert into interfaces (id, mac, name, server_id)"
    " select id, item->>'mac', item->>'name', item->>'server_id' from input order by ord) "
    "insert into addresses (address, is_v6, interface_id) "
    "select a.item->>'address', (a.item->>'is_v6')::boolean, input.id "
    "from input, jsonb_array_elements(input.item->'addresses') with ordinality as a(item, ord) "
    "order by input.ord, a.ord";

constexpr const char* kInsertOperatingSystem =
    "insert into operating_systems (version, name, server_id) values ($1, $2, $3)";

constexpr const char* kInsertPartitions =
    "insert into partitions (name, size, file_system, mount_point, server_id) "
    "select r.name, r.size, r.file_system, r.mount_point, r.server_id "
    "from jsonb_array_elements($1::jsonb) with ordinality as e(item, ord), "
    "jsonb_populate_record(null::partitions, e.item) as r order by e.ord";

constexpr const char* kInsertBlockDevices =
    "insert into block_devices (server_id, name, family, serial_number, model, smart_status, rotation_per_minute, "
    "capacity, drive_type, warning_temperature, critical_temperature) "
    "select r.server_id, r.name, r.family, r.serial_number, r.model, r.smart_status, r.rotation_per_minute, "
    "r.capacity, r.drive_type, r.warning_temperature, r.critical_temperature "
    "from jsonb_array_elements($1::jsonb) with ordinality as e(item, ord), "
    "jsonb_populate_record(null::block_devices, e.item) as r order by e.ord";

constexpr const char* kInsertCpu =
    "insert into cpus (vendor, model, architecture, core_count, server_id) values ($1, $2, $3, $4, $5)";

constexpr const char* kInsertCoresOfLastCpu =
    "insert into cpu_cores (clock_speed, name, cpu_id) "
    "select r.clock_speed, r.name, currval(pg_get_serial_sequence('cpus', 'id')) "
    "from jsonb_array_elements($1::jsonb) with ordinality as e(item, ord), "
    "jsonb_populate_record(null::cpu_cores, e.item) as r order by e.ord";

constexpr const char* kInsertDataPoint =
    R"(insert into data_point (id, "timestamp", server_id, ram_used, ram_total, ram_available, swap_used, )"
    R"(swap_total, swap_available, cpu_temperature) values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10))";

constexpr const char* kInsertCpuDataPoint =
    "insert into cpu_data_point (usage, cpu_id, data_point_id) values ($1, $2, $3)";

constexpr const char* kInsertDiskDataPoint =
    "insert into disk_data_point (available, total, used, partition, data_point_id) values ($1, $2, $3, $4, $5)";

constexpr const char* kInsertBlockDeviceDataPoint =
    "insert into block_device_data_point (device, temperature, power_on_time, power_cycle_count, data_point_id) "
    "values ($1, $2, $3, $4, $5)";

pg::Statement DeleteOf(const char* table, const std::string& machine_id) {
  return pg::MakeStatement("delete from " + std::string(table) + " where server_id = $1", machine_id);
}

template <class T, class WriteRow>
std::string TransferArray(const std::vector<T>& rows, WriteRow write_row) {
  util::JsonWriter w;
  w.BeginArray();
  for (const T& row : rows) {
    w.BeginObject();
    write_row(w, row);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace

pg::Statement UpdateServerData(const std::string& machine_id, const std::string& hostname, std::uint64_t ram,
                               std::uint64_t uptime) {
  return pg::MakeStatement(kUpdateServerData, machine_id, hostname, ram, uptime);
}

pg::Statement DeleteInterfaces(const std::string& machine_id) { return DeleteOf("interfaces", machine_id); }
pg::Statement DeleteOperatingSystems(const std::string& machine_id) {
  return DeleteOf("operating_systems", machine_id);
}
pg::Statement DeletePartitions(const std::string& machine_id) { return DeleteOf("partitions", machine_id); }
pg::Statement DeleteBlockDevices(const std::string& machine_id) { return DeleteOf("block_devices", machine_id); }
pg::Statement DeleteCpus(const std::string& machine_id) { return DeleteOf("cpus", machine_id); }

pg::Statement InsertInterfaces(const std::vector<Interface>& interfaces) {
  return pg::MakeStatement(kInsertInterfaces, TransferArray(interfaces, [](util::JsonWriter& w, const Interface& i) {
                             w.Field("server_id", i.ServerId).Field("mac", i.Mac).Field("name", i.Name);
                             w.Key("addresses").BeginArray();
                             for (const Address& a : i.Addresses) {
                               w.BeginObject().Field("address", a.Address).Field("is_v6", a.IsV6).EndObject();
                             }
                             w.EndArray();
                           }));
}

pg::Statement InsertOperatingSystem(const OperatingSystem& os) {
  return pg::MakeStatement(kInsertOperatingSystem, os.Version, os.Name, os.ServerId);
}

pg::Statement InsertPartitions(const std::vector<Partition>& partitions) {
  return pg::MakeStatement(kInsertPartitions, TransferArray(partitions, [](util::JsonWriter& w, const Partition& p) {
                             w.Field("name", p.Name)
                                 .Field("size", p.Size)
                                 .Field("file_system", p.FileSystem)
                                 .Field("mount_point", p.Mountpoint)
                                 .Field("server_id", p.ServerId);
                           }));
}

pg::Statement InsertBlockDevices(const std::vector<BlockDevice>& devices) {
  return pg::MakeStatement(kInsertBlockDevices, TransferArray(devices, [](util::JsonWriter& w, const BlockDevice& d) {
                             w.Field("server_id", d.ServerId)
                                 .Field("name", d.Name)
                                 .Field("family", d.Family)
                                 .Field("serial_number", d.SerialNumber)
                                 .Field("model", d.Model)
                                 .Field("smart_status", d.SmartStatus)
                                 .Field("rotation_per_minute", d.RotationPerMinute)
                                 .Field("capacity", d.Capacity)
                                 .Field("drive_type", d.DriveType)
                                 .Field("warning_temperature", d.WarningTemperature)
                                 .Field("critical_temperature", d.CriticalTemperature);
                           }));
}

pg::Statement InsertCpu(const Cpu& cpu) {
  return pg::MakeStatement(kInsertCpu, cpu.Vendor, cpu.Model, cpu.Architecture, cpu.CoreCount, cpu.ServerId);
}

pg::Statement InsertCoresOfLastCpu(const std::vector<CpuCore>& cores) {
  return pg::MakeStatement(kInsertCoresOfLastCpu, TransferArray(cores, [](util::JsonWriter& w, const CpuCore& c) {
                             w.Field("clock_speed", c.ClockSpeed).Field("name", c.Name);
                           }));
}

pg::Statement InsertDataPoint(const DataPoint& p) {
  return pg::MakeStatement(kInsertDataPoint, p.Id, p.Timestamp, p.ServerId, p.RamUsed, p.RamTotal, p.RamAvailable,
                           p.SwapUsed, p.SwapTotal, p.SwapAvailable, p.CpuTemperature);
}

pg::Statement InsertCpuDataPoint(const CpuDataPoint& v) {
  return pg::MakeStatement(kInsertCpuDataPoint, v.Usage, v.CpuId, v.DataPointId);
}

pg::Statement InsertDiskDataPoint(const DiskDataPoint& v) {
  return pg::MakeStatement(kInsertDiskDataPoint, v.Available, v.Total, v.Used, v.Partition, v.DataPointId);
}

pg::Statement InsertBlockDeviceDataPoint(const BlockDeviceDataPoint& v) {
  return pg::MakeStatement(kInsertBlockDeviceDataPoint, v.Device, v.Temperature, v.PowerOnTime, v.PowerCycleCount,
                           v.DataPointId);
}

}  // namespace orlane::database::refresh
