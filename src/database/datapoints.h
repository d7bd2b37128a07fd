#pragma once
// The metrics store: one data point per system information refresh with per-processor,
// per-partition and per-block-device rows, the 7-day chart series, the latest values, the
// per-server processor load and the cleanup.
//
// Each record describes its fields once (util/fields.h); its JSON and its columns follow.
// Series hold one entry per distinct data point time of the server within the last 7 days
// (database time; the process's clock may differ from it by up to a day), ascending. Sizes and
// temperatures are cast to 32-bit floats before they are divided, so percentages carry
// single-precision rounding. Safe from several coroutines.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/pg/queryable.h"
#include "database/servers.h"
#include "util/fields.h"
#include "util/json.h"
#include "util/time.h"

namespace orlane::database {

namespace asio = boost::asio;

struct DataPoint {
  std::string Id;  // UUID
  util::TimePoint Timestamp;
  std::string ServerId;
  std::uint64_t RamUsed = 0;
  std::uint64_t RamTotal = 0;
  std::uint64_t RamAvailable = 0;
  std::uint64_t SwapUsed = 0;
  std::uint64_t SwapTotal = 0;
  std::uint64_t SwapAvailable = 0;
  float CpuTemperature = 0;  // degrees Celsius
};
constexpr auto FieldsOf(const DataPoint* /*record*/) {
  using util::Field;
  return std::tuple{Field("", "id", &DataPoint::Id),
                    Field("timestamp", R"("timestamp")", &DataPoint::Timestamp),
                    Field("serverId", "server_id", &DataPoint::ServerId),
                    Field("ramUsed", "ram_used", &DataPoint::RamUsed),
                    Field("ramTotal", "ram_total", &DataPoint::RamTotal),
                    Field("ramAvailable", "ram_available", &DataPoint::RamAvailable),
                    Field("swapUsed", "swap_used", &DataPoint::SwapUsed),
                    Field("swapTotal", "swap_total", &DataPoint::SwapTotal),
                    Field("swapAvailable", "swap_available", &DataPoint::SwapAvailable),
                    Field("cpuTemperature", "cpu_temperature", &DataPoint::CpuTemperature)};
}

// The values of a data point carry its id and its time: they are stored in the day of their data
// point (see MigrateSchema) and go with it.
struct CpuDataPoint {
  float Usage = 0;    // percent
  std::string CpuId;  // the agent's name of the processor
  std::string DataPointId;
  util::TimePoint Timestamp{};  // the data point's
};
constexpr auto FieldsOf(const CpuDataPoint* /*record*/) {
  return std::tuple{util::Field("usage", "usage", &CpuDataPoint::Usage),
                    util::Field("id", "cpu_id", &CpuDataPoint::CpuId),
                    util::Field("", "data_point_id", &CpuDataPoint::DataPointId),
                    util::Field("", R"("timestamp")", &CpuDataPoint::Timestamp)};
}

struct DiskDataPoint {
  std::uint64_t Available = 0;
  std::uint64_t Total = 0;
  std::uint64_t Used = 0;
  std::string Partition;
  std::string DataPointId;
  util::TimePoint Timestamp{};  // the data point's
};
constexpr auto FieldsOf(const DiskDataPoint* /*record*/) {
  return std::tuple{util::Field("available", "available", &DiskDataPoint::Available),
                    util::Field("total", "total", &DiskDataPoint::Total),
                    util::Field("used", "used", &DiskDataPoint::Used),
                    util::Field("partition", "partition", &DiskDataPoint::Partition),
                    util::Field("", "data_point_id", &DiskDataPoint::DataPointId),
                    util::Field("", R"("timestamp")", &DiskDataPoint::Timestamp)};
}

struct BlockDeviceDataPoint {
  std::string Device;
  std::optional<std::int64_t> Temperature;  // thousandths of a degree Celsius
  std::uint64_t PowerOnTime = 0;            // hours
  std::uint64_t PowerCycleCount = 0;
  std::string DataPointId;
  util::TimePoint Timestamp{};  // the data point's
};
// An absent temperature is left out of the JSON.
constexpr auto FieldsOf(const BlockDeviceDataPoint* /*record*/) {
  using util::Field;
  return std::tuple{
      Field("device", "device", &BlockDeviceDataPoint::Device),
      Field("temperature", "temperature", &BlockDeviceDataPoint::Temperature, util::FieldOmittedWhenAbsent),
      Field("powerOnTime", "power_on_time", &BlockDeviceDataPoint::PowerOnTime),
      Field("powerCycleCount", "power_cycle_count", &BlockDeviceDataPoint::PowerCycleCount),
      Field("", "data_point_id", &BlockDeviceDataPoint::DataPointId),
      Field("", R"("timestamp")", &BlockDeviceDataPoint::Timestamp)};
}

// ---- read models ----

struct CpuDataPointData {
  util::TimePoint Timestamp;
  float Temperature = 0;
  double AvgAllCores = 0;
  std::map<std::string, double> IndividualCores;
};
// The per-core map is read apart from the columns.
constexpr auto FieldsOf(const CpuDataPointData* /*record*/) {
  return std::tuple{util::Field("timestamp", "timestamp", &CpuDataPointData::Timestamp),
                    util::Field("temperature", "temperature", &CpuDataPointData::Temperature),
                    util::Field("avgAllCores", "avg_all_cores", &CpuDataPointData::AvgAllCores),
                    util::JsonField("individualCores", &CpuDataPointData::IndividualCores)};
}

struct DiskDataPointData {
  util::TimePoint Timestamp;
  std::map<std::string, double> IndividualDisks;  // partition -> percent used
};
constexpr auto FieldsOf(const DiskDataPointData* /*record*/) {
  return std::tuple{util::Field("timestamp", "timestamp", &DiskDataPointData::Timestamp),
                    util::JsonField("individualDisks", &DiskDataPointData::IndividualDisks)};
}

struct TemperatureData {
  double Current = 0;  // degrees Celsius
  double Warning = 0;
  double Critical = 0;
};
constexpr auto FieldsOf(const TemperatureData* /*record*/) {
  return std::tuple{util::JsonField("current", &TemperatureData::Current),
                    util::JsonField("warning", &TemperatureData::Warning),
                    util::JsonField("critical", &TemperatureData::Critical)};
}

struct BlockDeviceDataPointData {
  util::TimePoint Timestamp;
  std::map<std::string, TemperatureData> IndividualDevices;
};
constexpr auto FieldsOf(const BlockDeviceDataPointData* /*record*/) {
  return std::tuple{util::Field("timestamp", "timestamp", &BlockDeviceDataPointData::Timestamp),
                    util::JsonField("individualDevices", &BlockDeviceDataPointData::IndividualDevices)};
}

struct MemoryDataPointData {
  util::TimePoint Timestamp;
  double AvgRamUsage = 0;   // percent
  double AvgSwapUsage = 0;  // percent
};
constexpr auto FieldsOf(const MemoryDataPointData* /*record*/) {
  return std::tuple{util::Field("timestamp", "timestamp", &MemoryDataPointData::Timestamp),
                    util::Field("ram", "avg_ram_usage", &MemoryDataPointData::AvgRamUsage),
                    util::Field("swap", "avg_swap_usage", &MemoryDataPointData::AvgSwapUsage)};
}

struct LatestDataPoint {
  util::TimePoint Timestamp;
  double AvgAllCores = 0;
  double AvgRamUsage = 0;
  double AvgSwapUsage = 0;
  std::map<std::string, double> IndividualDisks;    // partition -> percent used
  std::map<std::string, double> IndividualDevices;  // device -> degrees Celsius
  std::int64_t Uptime = 0;                          // seconds
};
// The maps are read apart from the columns; the uptime comes from the server row.
constexpr auto FieldsOf(const LatestDataPoint* /*record*/) {
  return std::tuple{util::Field("timestamp", "timestamp", &LatestDataPoint::Timestamp),
                    util::Field("cpu", "avg_all_cores", &LatestDataPoint::AvgAllCores),
                    util::Field("ram", "avg_ram_usage", &LatestDataPoint::AvgRamUsage),
                    util::Field("swap", "avg_swap_usage", &LatestDataPoint::AvgSwapUsage),
                    util::JsonField("individualDisks", &LatestDataPoint::IndividualDisks),
                    util::JsonField("individualDevices", &LatestDataPoint::IndividualDevices),
                    util::JsonField("uptime", &LatestDataPoint::Uptime)};
}

// Average processor load of one server over the last day, per stored core.
struct CpuAvg {
  float Usage = 0;
  std::string ServerId;
};
constexpr auto FieldsOf(const CpuAvg* /*record*/) {
  return std::tuple{util::Field("", "usage", &CpuAvg::Usage), util::Field("", "server_id", &CpuAvg::ServerId)};
}

// ---- writes ----

// Inserts one measurement: point gets a new random UUID (written back into point.Id and
// every detail's DataPointId), then the processor, partition and block-device rows. Run it
// inside the refresh's transaction so that the rows appear together.
asio::awaitable<util::Status> InsertDataPoint(pg::Queryable& db, DataPoint& point, std::vector<CpuDataPoint>& cpus,
                                              std::vector<DiskDataPoint>& disks,
                                              std::vector<BlockDeviceDataPoint>& devices);

// True for the failure of a change of the day tables (DeleteOldDataPoints, AddDataPointDays)
// that did not get its locks within its lock timeout, each of its tries: another reader or
// writer held them (a dump), and nothing was changed.
bool IsLockTimeout(const util::Error& error);

// Deletes every data point older than 28 days (strictly), and every one at or after 5 days
// after the database's now (no day table ever takes them; DataPointDayBounds), with its detail
// rows: the days wholly older go as tables, the rest of the day the cut-off falls in and stray
// times row by row. A change that waits more than 2 s for its locks gives way and is tried
// again a few times before it fails.
asio::awaitable<util::Status> DeleteOldDataPoints(pg::Queryable& db);

// Adds the day tables of the data points up to the last of bounds (ascending instants, the
// starts of days): each new day runs from the end of the newest day table to the next bound at
// least an hour and at most 25 hours later, or from a bound more than 25 hours past it (the
// days between get no table), the first bound starts the first day of an empty store, and
// bounds not past the newest day change nothing. Bounds more than 7 days after the database's
// now or more than 8 days before the end of the newest day are left out and logged at warning.
// Data points of the new days that waited in the default table (stray times) move into them;
// points being written meanwhile are waited for. Instances that add days at once add each day
// once. Gives way to locks as DeleteOldDataPoints.
asio::awaitable<util::Status> AddDataPointDays(pg::Queryable& db, const std::vector<util::TimePoint>& bounds);

// How many days after today's the data points get day tables ahead.
inline constexpr int kDataPointDaysAhead = 3;

// The starts of the days in the process's local time zone (the zone of the nightly cleanup's
// schedule, so that the cut-off of a run at midnight falls on a day's start) from the day before
// now's to the one kDataPointDaysAhead + 1 days after it, ascending: the bounds that
// SetupDatabase and every cleanup give AddDataPointDays.
std::vector<util::TimePoint> DataPointDayBounds(util::TimePoint now);

// ---- reads ----

// An entry whose aggregated map cannot be decoded keeps an empty map.
asio::awaitable<util::Result<std::vector<CpuDataPointData>>> GetCpuDataPoints(pg::Queryable& db, const Server& server);
asio::awaitable<util::Result<std::vector<DiskDataPointData>>> GetDiskDataPoints(pg::Queryable& db,
                                                                                const Server& server);
// Only devices with a stored temperature whose block_devices row has capacity > 0.
asio::awaitable<util::Result<std::vector<BlockDeviceDataPointData>>> GetBlockDeviceDataPoints(pg::Queryable& db,
                                                                                              const Server& server);
asio::awaitable<util::Result<std::vector<MemoryDataPointData>>> GetMemoryDataPoints(pg::Queryable& db,
                                                                                    const Server& server);

// The newest data point (any age) that has processor and partition rows; Uptime from server.
// Fails with "no rows in result set" when there is none.
asio::awaitable<util::Result<LatestDataPoint>> GetLatestDataPoint(pg::Queryable& db, const Server& server);

// Servers whose processor load over the last day, divided by their number of stored cores,
// is at least 75. Servers without stored cores are never returned.
asio::awaitable<util::Result<std::vector<CpuAvg>>> GetHighCpuAverages(pg::Queryable& db);

}  // namespace orlane::database
