#include "database/datapoints.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ctime>

#include "database/pg/record_rows.h"
#include "database/rows.h"
#include "logging/log.h"
#include "util/time.h"
#include "util/uuid.h"

namespace orlane::database {

namespace {

// used / total * 100 in single precision, 0 for an empty partition.
#define ORLANE_PERCENT(used, total) "case when " total " = 0 then 0 else " used "::real / " total "::real * 100 end"

// The series read the server's data points of the week through the index on (server_id,
// "timestamp") and each point's detail rows through the index on data_point_id, in the one day
// table that the point's time names (the detail rows carry it). "offset 0" keeps the lateral
// subquery a parameterised scan per point: joined plainly, the planner prefers a hash join over
// the whole detail table, which costs as much as the fleet is large.
//
// $2 (a time, see PruningBound) is a lower bound below the database's window that the planner
// knows while it plans: it leaves the older day tables out of the plan, which otherwise costs
// more to plan than the query takes to run. The window itself stays the database's.
constexpr std::string_view kCpuSeries =
    R"(select d."timestamp", d.cpu_temperature as temperature, avg(c.usage) as avg_all_cores, )"
    R"(json_object_agg(c.cpu_id::text, c.usage order by c.cpu_id) as individual_cores )"
    R"(from data_point d cross join lateral )"
    R"((select usage, cpu_id from cpu_data_point where data_point_id = d.id and "timestamp" = d."timestamp" )"
    R"(and "timestamp" > $2::timestamptz offset 0) c )"
    R"(where d.server_id = $1 and d."timestamp" > now() - interval '7 days' and d."timestamp" > $2::timestamptz )"
    R"(group by d."timestamp", d.cpu_temperature order by d."timestamp" asc)";

constexpr std::string_view kDiskSeries = R"(select d."timestamp", json_object_agg(k.partition, )" ORLANE_PERCENT(
    "k.used",
    "k.total") R"( order by k.partition) as individual_disks )"
               R"(from data_point d cross join lateral )"
               R"((select used, total, partition from disk_data_point )"
               R"(where data_point_id = d.id and "timestamp" = d."timestamp" and "timestamp" > $2::timestamptz )"
               R"(offset 0) k )"
               R"(where d.server_id = $1 and d."timestamp" > now() - interval '7 days' )"
               R"(and d."timestamp" > $2::timestamptz group by d."timestamp" order by d."timestamp" asc)";

constexpr std::string_view kBlockDeviceSeries =
    R"(select d."timestamp", json_object_agg(bd.device, json_build_object()"
    R"('current', bd.temperature::real / 1000.0, 'warning', b.warning_temperature::real / 1000.0, )"
    R"('critical', b.critical_temperature::real / 1000.0) order by bd.device) as individual_devices )"
    R"(from data_point d cross join lateral )"
    R"((select device, temperature from block_device_data_point )"
    R"(where data_point_id = d.id and "timestamp" = d."timestamp" and "timestamp" > $2::timestamptz )"
    R"(and temperature is not null offset 0) bd )"
    R"(join block_devices b on b.server_id = d.server_id and b.name = bd.device and b.capacity > 0 )"
    R"(where d.server_id = $1 and d."timestamp" > now() - interval '7 days' and d."timestamp" > $2::timestamptz )"
    R"(group by d."timestamp" order by d."timestamp" asc)";

constexpr std::string_view kMemorySeries = R"(select d."timestamp", avg()" ORLANE_PERCENT(
    "d.ram_used",
    "d.ram_total") R"() as avg_ram_usage, )"
                   R"(avg()" ORLANE_PERCENT(
                       "d.swap_used",
                       "d.swap_total") R"() as avg_swap_usage )"
                                       R"(from data_point d where d.server_id = $1 )"
                                       R"(and d."timestamp" > now() - interval '7 days' and d."timestamp" > $2::timestamptz )"
                                       R"(group by d."timestamp" order by d."timestamp" asc)";

// The newest entry after $2 ("-infinity" for all of them): asked first after PruningBound of a
// day, which holds the newest point of every server that reports, and only when there is none
// for all time. The values join by the data point's id alone (as in the alert query below): a
// join on id and time makes the planner take the two for independent and expect a single row.
constexpr std::string_view kLatest = R"(select d."timestamp", avg()" ORLANE_PERCENT(
    "d.ram_used",
    "d.ram_total") R"() as avg_ram_usage, )"
                   R"(avg()" ORLANE_PERCENT(
                       "d.swap_used",
                       "d.swap_total") R"() as avg_swap_usage, )"
                                       R"(avg(c.usage) as avg_all_cores, )"
                                       R"(json_object_agg(k.partition, )" ORLANE_PERCENT(
                                           "k.used",
                                           "k.total") R"() as individual_disks, )"
                                                      R"(json_object_agg(coalesce(bd.device, ''), bd.temperature / 1000.0) as individual_devices )"
                                                      R"(from data_point d join cpu_data_point c on c.data_point_id = d.id )"
                                                      R"(and c."timestamp" > $2::timestamptz )"
                                                      R"(join disk_data_point k on k.data_point_id = d.id )"
                                                      R"(and k."timestamp" > $2::timestamptz )"
                                                      R"(left join block_device_data_point bd on bd.data_point_id = d.id )"
                                                      R"(and bd."timestamp" > $2::timestamptz )"
                                                      R"(where d.server_id = $1 and d."timestamp" > $2::timestamptz )"
                                                      R"(group by d."timestamp" order by d."timestamp" desc limit 1)";

#undef ORLANE_PERCENT

// $1: a PruningBound before the day of the load.
constexpr std::string_view kHighCpuAverages =
    R"(select avg(c.usage) / count(distinct cc.id) as usage, s.machine_id as server_id )"
    R"(from servers s join data_point d on d.server_id = s.machine_id )"
    R"(join cpu_data_point c on c.data_point_id = d.id )"
    R"(join cpus cp on cp.server_id = s.machine_id join cpu_cores cc on cc.cpu_id = cp.id )"
    R"(where d."timestamp" > now() - interval '1 day' and d."timestamp" > $1::timestamptz )"
    R"(and c."timestamp" > $1::timestamptz )"
    R"(group by s.machine_id having avg(c.usage) / count(distinct cc.id) >= 75)";

// A time a day before the process's now minus window: the database's now may differ from the
// process's clock by up to a day without the bound cutting into the window.
std::string PruningBound(std::chrono::hours window) {
  return util::FormatRfc3339(std::chrono::system_clock::now() - window - std::chrono::hours(24));
}

constexpr std::chrono::hours kWeek(24 * 7);
constexpr std::chrono::hours kDay(24);

// An aggregated object decoded into a map; an object that does not decode leaves it empty.
template <class T>
void ReadMapOrEmpty(const pg::Row& row, std::string_view column, std::map<std::string, T>& out) {
  using util::ReadJson;
  // Cleared first, so each early return below leaves an empty map and not what the caller had in
  // it.
  out.clear();
  boost::json::value object;
  if (!ReadJsonColumn(row, column, object) || !object.is_object()) return;
  // Entries gather in a local map, so one bad entry discards the whole object and out never holds
  // part of it.
  std::map<std::string, T> decoded;
  for (const auto& [key, value] : object.as_object()) {
    T item{};
    // Called unqualified so that both kinds of overload are found: the using declaration brings in
    // util's for double, and argument-dependent lookup finds the one for TemperatureData, which is
    // defined further down.
    if (!ReadJson(value, item)) return;
    decoded[std::string(key)] = item;
  }
  out = std::move(decoded);
}

// A {name: number or null} object; entries with an empty name or a null value are dropped.
util::Status ReadNumbers(const pg::Row& row, std::string_view column, std::map<std::string, double>& out) {
  boost::json::value object;
  if (auto s = ReadJsonColumn(row, column, object); !s) return s;
  if (!object.is_object())
    return util::Error("json: cannot unmarshal " + std::string(util::JsonKindName(object)) + " into map");
  out.clear();
  for (const auto& [key, value] : object.as_object()) {
    if (key.empty() || value.is_null()) continue;
    double number = 0;
    if (auto s = util::ReadJson(value, number); !s) return s;
    out[std::string(key)] = number;
  }
  return {};
}

// The server's series: the columns of T from each row, then what read_maps takes from the
// row's aggregated maps.
template <class T, class ReadMaps>
asio::awaitable<util::Result<std::vector<T>>> Series(pg::Queryable& db, std::string_view sql, const Server& server,
                                                     ReadMaps read_maps) {
  auto result = co_await db.Query(sql, server.MachineId, PruningBound(kWeek));
  if (!result) co_return result.error();
  co_return MapRows<T>(*result, [columns = pg::RecordColumns<T>(*result), read_maps](const pg::Row& row, T& entry) {
    auto read = columns(row, entry);
    read_maps(row, entry);
    return read;
  });
}

const std::string kInsertDataPoint = pg::InsertStatement<DataPoint>("data_point");

// The values of one data point travel as one JSON array (pg::RowsAsJson) with the data point's
// id and time as the second and third parameters.
constexpr std::string_view kInsertCpuValues =
    R"(insert into cpu_data_point (usage, cpu_id, data_point_id, "timestamp") select x.usage, x.cpu_id, $2, $3 )"
    "from json_to_recordset($1::json) as x(usage real, cpu_id text)";
constexpr std::string_view kInsertDiskValues =
    R"(insert into disk_data_point (available, total, used, partition, data_point_id, "timestamp") )"
    "select x.available, x.total, x.used, x.partition, $2, $3 "
    "from json_to_recordset($1::json) as x(available bigint, total bigint, used bigint, partition text)";
constexpr std::string_view kInsertBlockDeviceValues =
    "insert into block_device_data_point "
    R"((device, temperature, power_on_time, power_cycle_count, data_point_id, "timestamp") )"
    "select x.device, x.temperature, x.power_on_time, x.power_cycle_count, $2, $3 "
    "from json_to_recordset($1::json) as x(device text, temperature integer, power_on_time bigint, "
    "power_cycle_count bigint)";

// The days wholly before the cut-off go as tables; what is left of the day the cut-off falls in
// (and stray times in the default tables) is deleted row by row, the values first.
constexpr std::string_view kDropOldDays = "select data_point_drop_days(now() - interval '28 days')";
// The tables are named in the order of the other changes of the days (the data points' first),
// as each statement locks them in the order it names them. Times from $1 (an interval) after now
// on go as well: no day table will ever hold them (they came from a clock far off).
constexpr std::string_view kDeleteOldRows = R"(
with points as (delete from data_point where "timestamp" < now() - interval '28 days'
                or "timestamp" >= now() + $1::interval),
cpus as (delete from cpu_data_point where "timestamp" < now() - interval '28 days'
         or "timestamp" >= now() + $1::interval),
disks as (delete from disk_data_point where "timestamp" < now() - interval '28 days'
          or "timestamp" >= now() + $1::interval)
delete from block_device_data_point where "timestamp" < now() - interval '28 days'
or "timestamp" >= now() + $1::interval)";

constexpr std::string_view kAddDays =
    "select added, array_to_string(ignored, ', ') as ignored from data_point_add_days($1::timestamptz[])";

// A change of the day tables waits at most its lock_timeout (2 s, see MigrateSchema) for a
// long reader (a dump), and the refreshes queued behind it as long; it is tried again after a
// pause, in which they go ahead.
constexpr int kDayChangeTries = 5;
constexpr std::chrono::seconds kDayChangePause(3);

template <class... Args>
asio::awaitable<util::Result<pg::QueryResult>> ChangeDays(pg::Queryable& db, std::string_view sql,
                                                          const Args&... args) {
  for (int attempt = 1;; ++attempt) {
    auto result = co_await db.Query(sql, args...);
    if (result || !IsLockTimeout(result.error()) || attempt == kDayChangeTries) co_return result;
    asio::steady_timer pause(co_await asio::this_coro::executor, kDayChangePause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// ---- writes ----

asio::awaitable<util::Status> InsertDataPoint(pg::Queryable& db, DataPoint& point, std::vector<CpuDataPoint>& cpus,
                                              std::vector<DiskDataPoint>& disks,
                                              std::vector<BlockDeviceDataPoint>& devices) {
  point.Id = util::NewUuid();
  for (auto& c : cpus) c.DataPointId = point.Id;
  for (auto& d : disks) d.DataPointId = point.Id;
  for (auto& d : devices) d.DataPointId = point.Id;
  for (auto& c : cpus) c.Timestamp = point.Timestamp;
  for (auto& d : disks) d.Timestamp = point.Timestamp;
  for (auto& d : devices) d.Timestamp = point.Timestamp;

  auto inserted = co_await db.QueryParams(kInsertDataPoint, pg::InsertParams(point));
  if (!inserted) co_return inserted.error();
  if (!cpus.empty()) {
    const std::string values = pg::RowsAsJson(cpus, {"data_point_id", "timestamp"});
    auto rows = co_await db.Query(kInsertCpuValues, values, point.Id, point.Timestamp);
    if (!rows) co_return rows.error();
  }
  if (!disks.empty()) {
    const std::string values = pg::RowsAsJson(disks, {"data_point_id", "timestamp"});
    auto rows = co_await db.Query(kInsertDiskValues, values, point.Id, point.Timestamp);
    if (!rows) co_return rows.error();
  }
  if (!devices.empty()) {
    const std::string values = pg::RowsAsJson(devices, {"data_point_id", "timestamp"});
    auto rows = co_await db.Query(kInsertBlockDeviceValues, values, point.Id, point.Timestamp);
    if (!rows) co_return rows.error();
  }
  co_return util::Status();
}

bool IsLockTimeout(const util::Error& error) {
  return error.DatabaseFields() && error.DatabaseFields()->code == "55P03";
}

asio::awaitable<util::Status> DeleteOldDataPoints(pg::Queryable& db) {
  if (auto dropped = StatusOf(co_await ChangeDays(db, kDropOldDays)); !dropped) co_return dropped;
  const std::string ahead = std::to_string(kDataPointDaysAhead + 2) + " days";
  co_return StatusOf(co_await db.Query(kDeleteOldRows, ahead));
}

std::vector<util::TimePoint> DataPointDayBounds(util::TimePoint now) {
  const std::time_t instant = std::chrono::system_clock::to_time_t(now);
  std::tm today{};
  localtime_r(&instant, &today);
  std::vector<util::TimePoint> bounds;
  for (int day = -1; day <= kDataPointDaysAhead + 1; ++day) {
    std::tm start{};
    start.tm_year = today.tm_year;
    start.tm_mon = today.tm_mon;
    start.tm_mday = today.tm_mday + day;
    start.tm_isdst = -1;
    bounds.push_back(std::chrono::system_clock::from_time_t(std::mktime(&start)));
  }
  return bounds;
}

asio::awaitable<util::Status> AddDataPointDays(pg::Queryable& db, const std::vector<util::TimePoint>& bounds) {
  std::string array = "{";
  for (util::TimePoint bound : bounds) {
    if (array.size() > 1) array.push_back(',');
    array += '"' + util::FormatRfc3339(bound) + '"';
  }
  array.push_back('}');
  auto result = co_await ChangeDays(db, kAddDays, array);
  if (!result) co_return result.error();
  auto row = OneRow(*result);
  if (!row) co_return row.error();
  auto ignored = row->Get<std::string>("ignored");
  if (!ignored) co_return ignored.error();
  if (!ignored->empty()) {
    logging::Warn("Left out data point days far from the database's time (is the clock of this process right?)",
                  {{"bounds", *ignored}});
  }
  co_return util::Status();
}

// ---- reads ----

asio::awaitable<util::Result<std::vector<CpuDataPointData>>> GetCpuDataPoints(pg::Queryable& db, const Server& server) {
  co_return co_await Series<CpuDataPointData>(db, kCpuSeries, server, [](const pg::Row& row, CpuDataPointData& d) {
    ReadMapOrEmpty(row, "individual_cores", d.IndividualCores);
  });
}

asio::awaitable<util::Result<std::vector<DiskDataPointData>>> GetDiskDataPoints(pg::Queryable& db,
                                                                                const Server& server) {
  co_return co_await Series<DiskDataPointData>(db, kDiskSeries, server, [](const pg::Row& row, DiskDataPointData& d) {
    ReadMapOrEmpty(row, "individual_disks", d.IndividualDisks);
  });
}

asio::awaitable<util::Result<std::vector<BlockDeviceDataPointData>>> GetBlockDeviceDataPoints(pg::Queryable& db,
                                                                                              const Server& server) {
  co_return co_await Series<BlockDeviceDataPointData>(db, kBlockDeviceSeries, server,
                                                      [](const pg::Row& row, BlockDeviceDataPointData& d) {
                                                        ReadMapOrEmpty(row, "individual_devices", d.IndividualDevices);
                                                      });
}

asio::awaitable<util::Result<std::vector<MemoryDataPointData>>> GetMemoryDataPoints(pg::Queryable& db,
                                                                                    const Server& server) {
  co_return co_await Series<MemoryDataPointData>(db, kMemorySeries, server,
                                                 [](const pg::Row& /*row*/, MemoryDataPointData& /*entry*/) {});
}

asio::awaitable<util::Result<LatestDataPoint>> GetLatestDataPoint(pg::Queryable& db, const Server& server) {
  auto result = co_await db.Query(kLatest, server.MachineId, PruningBound(std::chrono::hours(0)));
  if (result && result->RowCount() == 0)
    result = co_await db.Query(kLatest, server.MachineId, std::string("-infinity"));
  if (!result) co_return result.error();
  auto row = OneRow(*result);
  if (!row) co_return row.error();
  LatestDataPoint latest;
  auto s = pg::RecordColumns<LatestDataPoint>(*result)(*row, latest);
  if (!s) co_return s.error();
  if (s = ReadNumbers(*row, "individual_disks", latest.IndividualDisks); !s) co_return s.error();
  if (s = ReadNumbers(*row, "individual_devices", latest.IndividualDevices); !s) co_return s.error();
  latest.Uptime = static_cast<std::int64_t>(server.Uptime);
  co_return latest;
}

asio::awaitable<util::Result<std::vector<CpuAvg>>> GetHighCpuAverages(pg::Queryable& db) {
  auto result = co_await db.Query(kHighCpuAverages, PruningBound(kDay));
  if (!result) co_return result.error();
  co_return MapRows<CpuAvg>(*result, pg::RecordColumns<CpuAvg>(*result));
}

}  // namespace orlane::database
