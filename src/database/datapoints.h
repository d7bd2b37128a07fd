#pragma once
// The metrics store: one data point per system information refresh with per-processor,
// per-partition and per-block-device rows, the 7-day chart series, the latest values, the
// per-server processor load and the cleanup.
//
// Series hold one entry per distinct data point time of the server within the last 7 days
// (database time), ascending. Sizes and temperatures are cast to 32-bit floats before they
// are divided, so percentages carry single-precision rounding. Safe from several coroutines.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/pg/queryable.h"
#include "database/servers.h"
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
// {"timestamp","serverId","ramUsed","ramTotal","ramAvailable","swapUsed","swapTotal",
//  "swapAvailable","cpuTemperature"}
void WriteJson(util::JsonWriter& w, const DataPoint& d);

struct CpuDataPoint {
  float Usage = 0;    // percent
  std::string CpuId;  // the agent's name of the processor
  std::string DataPointId;
};
// {"usage","id"}
void WriteJson(util::JsonWriter& w, const CpuDataPoint& d);
util::Status ReadJson(const boost::json::value& v, CpuDataPoint& d);

struct DiskDataPoint {
  std::uint64_t Available = 0;
  std::uint64_t Total = 0;
  std::uint64_t Used = 0;
  std::string Partition;
  std::string DataPointId;
};
// {"available","total","used","partition"}
void WriteJson(util::JsonWriter& w, const DiskDataPoint& d);
util::Status ReadJson(const boost::json::value& v, DiskDataPoint& d);

struct BlockDeviceDataPoint {
  std::string Device;
  std::optional<std::int64_t> Temperature;  // thousandths of a degree Celsius
  std::uint64_t PowerOnTime = 0;            // hours
  std::uint64_t PowerCycleCount = 0;
  std::string DataPointId;
};
// {"device","temperature" (left out when absent),"powerOnTime","powerCycleCount"}
void WriteJson(util::JsonWriter& w, const BlockDeviceDataPoint& d);
util::Status ReadJson(const boost::json::value& v, BlockDeviceDataPoint& d);

// ---- read models ----

struct CpuDataPointData {
  util::TimePoint Timestamp;
  float Temperature = 0;
  double AvgAllCores = 0;
  std::map<std::string, double> IndividualCores;
};
// {"timestamp","temperature","avgAllCores","individualCores"}
void WriteJson(util::JsonWriter& w, const CpuDataPointData& d);

struct DiskDataPointData {
  util::TimePoint Timestamp;
  std::map<std::string, double> IndividualDisks;  // partition -> percent used
};
// {"timestamp","individualDisks"}
void WriteJson(util::JsonWriter& w, const DiskDataPointData& d);

struct TemperatureData {
  double Current = 0;  // degrees Celsius
  double Warning = 0;
  double Critical = 0;
};
// {"current","warning","critical"}
void WriteJson(util::JsonWriter& w, const TemperatureData& t);

struct BlockDeviceDataPointData {
  util::TimePoint Timestamp;
  std::map<std::string, TemperatureData> IndividualDevices;
};
// {"timestamp","individualDevices"}
void WriteJson(util::JsonWriter& w, const BlockDeviceDataPointData& d);

struct MemoryDataPointData {
  util::TimePoint Timestamp;
  double AvgRamUsage = 0;   // percent
  double AvgSwapUsage = 0;  // percent
};
// {"timestamp","ram","swap"}
void WriteJson(util::JsonWriter& w, const MemoryDataPointData& d);

struct LatestDataPoint {
  util::TimePoint Timestamp;
  double AvgAllCores = 0;
  double AvgRamUsage = 0;
  double AvgSwapUsage = 0;
  std::map<std::string, double> IndividualDisks;    // partition -> percent used
  std::map<std::string, double> IndividualDevices;  // device -> degrees Celsius
  std::int64_t Uptime = 0;                          // seconds
};
// {"timestamp","cpu","ram","swap","individualDisks","individualDevices","uptime"}
void WriteJson(util::JsonWriter& w, const LatestDataPoint& d);

// Average processor load of one server over the last day, per stored core.
struct CpuAvg {
  float Usage = 0;
  std::string ServerId;
};

// ---- writes ----

// Inserts one measurement: point gets a new random UUID (written back into point.Id and
// every detail's DataPointId), then the processor, partition and block-device rows. Run it
// inside the refresh's transaction so that the rows appear together.
asio::awaitable<util::Status> InsertDataPoint(pg::Queryable& db, DataPoint& point, std::vector<CpuDataPoint>& cpus,
                                              std::vector<DiskDataPoint>& disks,
                                              std::vector<BlockDeviceDataPoint>& devices);

// Deletes every data point older than 28 days (strictly) with its detail rows.
asio::awaitable<util::Status> DeleteOldDataPoints(pg::Queryable& db);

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
