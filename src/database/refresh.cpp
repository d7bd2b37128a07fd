/*
 * Builds the SQL statements that replace a server's stored inventory and add a measurement;
 * running them is left to the caller. A list becomes one JSON array parameter that the statement
 * unpacks, so the statement text is the same for any list length. Child rows find their parent's
 * generated key inside the database: addresses through the key drawn in the same statement, cores
 * through the current value of the processor sequence. So the order of calls matters: deletes go
 * before the inserts of their table, and each processor directly before its cores.
 */
#include "database/refresh.h"

#include "database/pg/record_rows.h"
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

// This and the other std::string statements below are built during static initialisation, so the
// functions that use them must not be called from the static initialisers of other source files,
// whose order is not fixed.
const std::string kInsertOperatingSystem = pg::InsertStatement<OperatingSystem>("operating_systems");

// The rows of a list (pg::RowsAsJson) inserted into table in list order.
template <class T>
std::string InsertListStatement(std::string_view table) {
  // The insert list and the select list come from the same column set, so they match position by
  // position. The record is populated from a null row of the table: a column whose member is
  // absent from the JSON becomes null, not the table's default.
  const std::string columns = pg::ColumnList<T>({}, pg::Columns::Inserted);
  return "insert into " + std::string(table) + " (" + columns + ") select " +
         pg::ColumnList<T>("r", pg::Columns::Inserted) +
         " from jsonb_array_elements($1::jsonb) with ordinality as e(item, ord), "
         "jsonb_populate_record(null::" +
         std::string(table) + ", e.item) as r order by e.ord";
}

const std::string kInsertPartitions = InsertListStatement<Partition>("partitions");
const std::string kInsertBlockDevices = InsertListStatement<BlockDevice>("block_devices");
const std::string kInsertCpu = pg::InsertStatement<Cpu>("cpus");

// currval gives the key this session drew last, so inserts on other connections do not disturb it,
// and it fails if the session has drawn none. If the processor just inserted got key 7, every core
// of the list gets cpu_id 7.
constexpr const char* kInsertCoresOfLastCpu =
    "insert into cpu_cores (clock_speed, name, cpu_id) "
    "select r.clock_speed, r.name, currval(pg_get_serial_sequence('cpus', 'id')) "
    "from jsonb_array_elements($1::jsonb) with ordinality as e(item, ord), "
    "jsonb_populate_record(null::cpu_cores, e.item) as r order by e.ord";

const std::string kInsertDataPoint = pg::InsertStatement<DataPoint>("data_point");
const std::string kInsertCpuDataPoint = pg::InsertStatement<CpuDataPoint>("cpu_data_point");
const std::string kInsertDiskDataPoint = pg::InsertStatement<DiskDataPoint>("disk_data_point");
const std::string kInsertBlockDeviceDataPoint = pg::InsertStatement<BlockDeviceDataPoint>("block_device_data_point");

// A parameter cannot stand for a table name, so the name is joined into the text; the callers
// below pass literals only. The machine id stays a parameter.
pg::Statement DeleteOf(const char* table, const std::string& machine_id) {
  return pg::MakeStatement("delete from " + std::string(table) + " where server_id = $1", machine_id);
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

// An interface without addresses still gets its row: the step that inserts interfaces reads them
// before the join with the addresses, and PostgreSQL runs that step to its end although the final
// insert never refers to it.
pg::Statement InsertInterfaces(const std::vector<Interface>& interfaces) {
  util::JsonWriter w;
  w.BeginArray();
  for (const Interface& i : interfaces) {
    w.BeginObject();
    pg::WriteColumnMembers(w, i);
    // The statement looks the list up under this exact member name. It takes interface_id from the
    // key it has drawn, never from this JSON.
    w.Key("addresses").Raw(pg::RowsAsJson(i.Addresses, {"interface_id"}));
    w.EndObject();
  }
  w.EndArray();
  return pg::MakeStatement(kInsertInterfaces, w.Take());
}

pg::Statement InsertOperatingSystem(const OperatingSystem& os) {
  return pg::Statement{kInsertOperatingSystem, pg::InsertParams(os)};
}

pg::Statement InsertPartitions(const std::vector<Partition>& partitions) {
  return pg::MakeStatement(kInsertPartitions, pg::RowsAsJson(partitions));
}

pg::Statement InsertBlockDevices(const std::vector<BlockDevice>& devices) {
  return pg::MakeStatement(kInsertBlockDevices, pg::RowsAsJson(devices));
}

pg::Statement InsertCpu(const Cpu& cpu) { return pg::Statement{kInsertCpu, pg::InsertParams(cpu)}; }

pg::Statement InsertCoresOfLastCpu(const std::vector<CpuCore>& cores) {
  return pg::MakeStatement(kInsertCoresOfLastCpu, pg::RowsAsJson(cores, {"cpu_id"}));
}

pg::Statement InsertDataPoint(const DataPoint& point) {
  return pg::Statement{kInsertDataPoint, pg::InsertParams(point)};
}

pg::Statement InsertCpuDataPoint(const CpuDataPoint& value) {
  return pg::Statement{kInsertCpuDataPoint, pg::InsertParams(value)};
}

pg::Statement InsertDiskDataPoint(const DiskDataPoint& value) {
  return pg::Statement{kInsertDiskDataPoint, pg::InsertParams(value)};
}

pg::Statement InsertBlockDeviceDataPoint(const BlockDeviceDataPoint& value) {
  return pg::Statement{kInsertBlockDeviceDataPoint, pg::InsertParams(value)};
}

}  // namespace orlane::database::refresh
