// The data points at fleet scale, in the earlier layout (one table each for the data points and
// their processor, partition and block-device values, the nightly cleanup deleting rows) and in
// the day tables of today's (the cleanup dropping whole days). One database is filled with
// MACHINES machines' 15-minute points of DAYS days up to now and of one whole day older than 28
// days, written straight with SQL in the earlier layout, and copied; the copy is migrated (the
// migration's time is the one an upgrade takes). On each: the size of the tables and their
// indexes, the latency of the chart queries for SAMPLE servers (and the answers of both, which
// must be the same), the processor alert query, the cleanup (its time and the size after it, and
// for the earlier layout the vacuum that has to follow before the space is used again), and the
// rate of InsertDataPoint as a refresh writes it, INSERTS points by 16 at once.
//
//   bench/datapoints-scale.sh            (starts its own cluster; MACHINES=10000 DAYS=1 by default)
//   build/bin/bench_datapoints_scale URL (URL: a cluster's maintenance database; the bench creates
//                                         and drops the databases dp_earlier and dp_days there)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "database/datapoints.h"
#include "database/in_transaction.h"
#include "database/migrate.h"
#include "database/pg/pool.h"
#include "database/pg/record_rows.h"
#include "support/test_database.h"
#include "util/json.h"
#include "util/uuid.h"

namespace {

namespace asio = boost::asio;
using namespace orlane;
using namespace orlane::database;
using Clock = std::chrono::steady_clock;

// An empty variable counts as unset and gives the fallback. Text that is not a number gives 0, as
// atoi does.
int Setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// Based on the steady clock, so a change of the system time during a long run does not alter the
// figures.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The first two fields are the averages over 1 and 5 minutes. If the file cannot be read, both
// strings stay empty and the table shows a blank.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  std::string five;
  in >> one >> five;
  return one + " " + five;
}

// The earlier layout as the releases before the day tables created it: the columns of the
// records, the foreign keys with their cascades and the indexes of the series and the cascade.
constexpr const char* kEarlierLayout = R"(
drop trigger trg_delete_data_point_values on servers;
drop function delete_data_point_values_of_server();
drop table block_device_data_point, disk_data_point, cpu_data_point, data_point;
drop function data_point_add_days(timestamptz[]);
drop function data_point_drop_days(timestamptz);
drop function data_point_days();
delete from schema_steps_digest;
create table data_point (id text not null primary key, "timestamp" timestamp with time zone, server_id text,
  ram_used bigint, ram_total bigint, ram_available bigint, swap_used bigint, swap_total bigint,
  swap_available bigint, cpu_temperature real);
create table cpu_data_point (usage real, cpu_id text, data_point_id text);
create table disk_data_point (available bigint, total bigint, used bigint, partition text, data_point_id text);
create table block_device_data_point (device text, temperature integer, power_on_time bigint,
  power_cycle_count bigint, data_point_id text);
alter table data_point add constraint data_point_servers_fkey foreign key (server_id)
  references servers (machine_id) on delete cascade;
alter table cpu_data_point add constraint cpu_data_point_data_point_fkey foreign key (data_point_id)
  references data_point (id) on delete cascade;
alter table disk_data_point add constraint disk_data_point_data_point_fkey foreign key (data_point_id)
  references data_point (id) on delete cascade;
alter table block_device_data_point add constraint block_device_data_point_data_point_fkey
  foreign key (data_point_id) references data_point (id) on delete cascade;
create index data_point_server_id_timestamp_idx on data_point (server_id, "timestamp");
create index cpu_data_point_data_point_id_idx on cpu_data_point (data_point_id);
create index disk_data_point_data_point_id_idx on disk_data_point (data_point_id);
create index block_device_data_point_data_point_id_idx on block_device_data_point (data_point_id);
)";

// The machines: a processor of 4 cores, two block devices with temperatures. The package table
// trigger is off while they are written (no package is stored here).
constexpr const char* kMachines = R"(
insert into servers (machine_id, communication_host, communication_port, communication_token, hoster, hostname, ram,
  uptime, is_online, status, auto_update, firewall_enabled, sync_firewall, last_reported, cost, billing_period,
  server_name)
  select 'machine-' || i, 'h' || i, 19120, 't' || i, 'x', 'm' || i, 1, 1, true, 0, true, false, false, 0, 0, 0, ''
  from generate_series(0, $1::int - 1) i)";
// Needs the servers to be there, as it selects from them. The capacity above 0 matters: the
// block-device chart joins on it and would otherwise lose these devices. The temperatures are in
// thousandths, so 60000 is a warning at 60 degrees.
constexpr const char* kInventory = R"(
insert into cpus (vendor, model, architecture, core_count, server_id)
  select 'v', 'm', 'x86_64', 4, machine_id from servers;
insert into cpu_cores (clock_speed, name, cpu_id) select 3000, 'core' || c, id from cpus, generate_series(0, 3) c;
insert into block_devices (server_id, name, capacity, warning_temperature, critical_temperature)
  select machine_id, d, 1000000, 60000, 70000 from servers, (values ('sda'), ('sdb')) as b(d);
)";

// One machine's point every 15 minutes from $1 for $2 quarter hours, each machine a few seconds
// apart, with 4 processor, 3 partition and 2 block-device values; the values depend on the
// machine and the time only.
constexpr const char* kFillPoints = R"(
insert into data_point (id, "timestamp", server_id, ram_used, ram_total, ram_available, swap_used, swap_total,
  swap_available, cpu_temperature)
  select md5(i || '/' || k || '/' || $1)::uuid::text, $1::timestamptz + k * interval '15 minutes' + (i % 600) * interval '1 second',
    'machine-' || i, (i * 7 + k) % 8000 * 1048576::bigint, 8192 * 1048576::bigint, 0, (i + k) % 100 * 1048576::bigint,
    2048 * 1048576::bigint, 0, 30 + (i + k) % 40
  from generate_series(0, $3::int - 1) i, generate_series(0, $2::int - 1) k)";
// Masking the hash with 1023 gives 0 to 1023, and dividing by 10.24 gives a usage of 0 to 99.9.
// The time window picks just the points of the day filled before it: a machine's offset is at most
// 599 seconds, so the last point of 96 quarter hours lies at 23 h 45 min plus less than 10
// minutes, still inside the day.
constexpr const char* kFillCpus = R"(
insert into cpu_data_point (usage, cpu_id, data_point_id)
  select (hashtext(d.id || c) & 1023) / 10.24, 'cpu' || c, d.id from data_point d, generate_series(0, 3) c
  where d."timestamp" >= $1 and d."timestamp" < $1::timestamptz + $2::int * interval '15 minutes')";
// The used part is 0 to 65535 of a total of 100000, so a partition is at most 65.5 percent full
// and the total is never 0.
constexpr const char* kFillDisks = R"(
insert into disk_data_point (available, total, used, partition, data_point_id)
  select 0, 100000, hashtext(d.id || p) & 65535, p, d.id from data_point d,
    (values ('/dev/sda1'), ('/dev/sda2'), ('/dev/sdb1')) as v(p)
  where d."timestamp" >= $1 and d."timestamp" < $1::timestamptz + $2::int * interval '15 minutes')";
// The temperatures run from 30000 to 46383, that is from 30 to about 46.4 degrees, below the
// warning value of 60000 in kInventory.
constexpr const char* kFillDevices = R"(
insert into block_device_data_point (device, temperature, power_on_time, power_cycle_count, data_point_id)
  select b, 30000 + (hashtext(d.id || b) & 16383), 1000, 10, d.id from data_point d, (values ('sda'), ('sdb')) as v(b)
  where d."timestamp" >= $1 and d."timestamp" < $1::timestamptz + $2::int * interval '15 minutes')";

// The chart queries of the earlier layout, as its release ran them.
#define EARLIER_PERCENT(used, total) "case when " total " = 0 then 0 else " used "::real / " total "::real * 100 end"
// The offset 0 keeps the planner from merging the subquery into the outer query, so the values are
// looked up point by point through the index on data_point_id. A point without processor values
// drops out, as the lateral join finds no row for it.
const std::string kEarlierCpu =
    R"(select d."timestamp", d.cpu_temperature as temperature, avg(c.usage) as avg_all_cores, )"
    R"(json_object_agg(c.cpu_id::text, c.usage order by c.cpu_id) as individual_cores )"
    R"(from data_point d cross join lateral )"
    R"((select usage, cpu_id from cpu_data_point where data_point_id = d.id offset 0) c )"
    R"(where d.server_id = $1 and d."timestamp" > now() - interval '7 days' )"
    R"(group by d."timestamp", d.cpu_temperature order by d."timestamp" asc)";
// The percentage macro is pasted between the raw strings as a literal. It gives 0 for a total of 0
// instead of failing on the division; 1 used of 4 gives 25.
const std::string kEarlierDisk = R"(select d."timestamp", json_object_agg(k.partition, )" EARLIER_PERCENT(
    "k.used",
    "k.total") R"( order by k.partition) as individual_disks )"
               R"(from data_point d cross join lateral )"
               R"((select used, total, partition from disk_data_point where data_point_id = d.id offset 0) k )"
               R"(where d.server_id = $1 and d."timestamp" > now() - interval '7 days' )"
               R"(group by d."timestamp" order by d."timestamp" asc)";
// The inner join with block_devices supplies the two limits and drops values of devices that are
// not in the inventory or have no capacity. Dividing by 1000 turns 40000 into 40 degrees.
const std::string kEarlierBlockDevice =
    R"(select d."timestamp", json_object_agg(bd.device, json_build_object()"
    R"('current', bd.temperature::real / 1000.0, 'warning', b.warning_temperature::real / 1000.0, )"
    R"('critical', b.critical_temperature::real / 1000.0) order by bd.device) as individual_devices )"
    R"(from data_point d cross join lateral )"
    R"((select device, temperature from block_device_data_point )"
    R"(where data_point_id = d.id and temperature is not null offset 0) bd )"
    R"(join block_devices b on b.server_id = d.server_id and b.name = bd.device and b.capacity > 0 )"
    R"(where d.server_id = $1 and d."timestamp" > now() - interval '7 days' )"
    R"(group by d."timestamp" order by d."timestamp" asc)";
// No value table is joined, so each group holds the points of one time, normally a single one, and
// the average is that point's own percentage: 2 used of 8 gives 25.
const std::string kEarlierMemory = R"(select d."timestamp", avg()" EARLIER_PERCENT(
    "d.ram_used",
    "d.ram_total") R"() as avg_ram_usage, )"
                   R"(avg()" EARLIER_PERCENT(
                       "d.swap_used",
                       "d.swap_total") R"() as avg_swap_usage )"
                                       R"(from data_point d where d.server_id = $1 and d."timestamp" > now() - interval '7 days' )"
                                       R"(group by d."timestamp" order by d."timestamp" asc)";
// The three joins multiply: 4 processor, 3 partition and 2 device values make 24 rows for a point.
// The averages stay the same because each value is repeated equally often, but the JSON objects
// repeat their names, which MapColumn folds into one entry per name. The left join keeps a point
// without devices; it then yields an empty name with a null value, which Measure has MapColumn
// drop.
const std::string kEarlierLatest = R"(select d."timestamp", avg()" EARLIER_PERCENT(
    "d.ram_used",
    "d.ram_total") R"() as avg_ram_usage, )"
                   R"(avg()" EARLIER_PERCENT(
                       "d.swap_used",
                       "d.swap_total") R"() as avg_swap_usage, )"
                                       R"(avg(c.usage) as avg_all_cores, )"
                                       R"(json_object_agg(k.partition, )" EARLIER_PERCENT(
                                           "k.used",
                                           "k.total") R"() as individual_disks, )"
                                                      R"(json_object_agg(coalesce(bd.device, ''), bd.temperature / 1000.0) as individual_devices )"
                                                      R"(from data_point d join cpu_data_point c on c.data_point_id = d.id )"
                                                      R"(join disk_data_point k on k.data_point_id = d.id )"
                                                      R"(left join block_device_data_point bd on bd.data_point_id = d.id )"
                                                      R"(where d.server_id = $1 group by d."timestamp" order by d."timestamp" desc limit 1)";
#undef EARLIER_PERCENT
// The join with the cores repeats each usage value once per core, hence count(distinct) for the
// number of cores; the average is not changed by it. The average is then divided by that number:
// 80 over 4 cores gives 20, which is compared with the limit of 75.
constexpr const char* kEarlierHighCpu =
    R"(select avg(c.usage) / count(distinct cc.id) as usage, s.machine_id as server_id )"
    R"(from servers s join data_point d on d.server_id = s.machine_id )"
    R"(join cpu_data_point c on c.data_point_id = d.id )"
    R"(join cpus cp on cp.server_id = s.machine_id join cpu_cores cc on cc.cpu_id = cp.id )"
    R"(where d."timestamp" > now() - interval '1 day' )"
    R"(group by s.machine_id having avg(c.usage) / count(distinct cc.id) >= 75)";
// How the earlier release wrote one refresh's point (the values without their point's time).
const std::string kEarlierInsertPoint = pg::InsertStatement<DataPoint>("data_point");
// The values of all cores travel as one JSON parameter and become rows in the database, so the
// number of statements does not grow with the number of cores. The point's id is the same for
// every row and comes as $2.
constexpr const char* kEarlierInsertCpus =
    "insert into cpu_data_point (usage, cpu_id, data_point_id) select x.usage, x.cpu_id, $2 "
    "from json_to_recordset($1::json) as x(usage real, cpu_id text)";
// The column list after json_to_recordset names the keys that are read and the types they are
// converted to; a key that is missing in an object gives null.
constexpr const char* kEarlierInsertDisks =
    "insert into disk_data_point (available, total, used, partition, data_point_id) "
    "select x.available, x.total, x.used, x.partition, $2 "
    "from json_to_recordset($1::json) as x(available bigint, total bigint, used bigint, partition text)";
constexpr const char* kEarlierInsertDevices =
    "insert into block_device_data_point (device, temperature, power_on_time, power_cycle_count, data_point_id) "
    "select x.device, x.temperature, x.power_on_time, x.power_cycle_count, $2 "
    "from json_to_recordset($1::json) as x(device text, temperature integer, power_on_time bigint, "
    "power_cycle_count bigint)";

// Writes a point and its values with four statements on the connection it is given and stops at
// the first error, so it has to run inside a transaction for the point to be written whole or not
// at all. The point goes first: the foreign keys refuse values whose point does not exist.
asio::awaitable<util::Status> EarlierInsert(pg::Queryable& tx, DataPoint& point, std::vector<CpuDataPoint>& cpus,
                                            std::vector<DiskDataPoint>& disks,
                                            std::vector<BlockDeviceDataPoint>& devices) {
  // The id is made here because the three value statements need it as their $2. It overwrites
  // whatever the caller had in point.Id.
  point.Id = util::NewUuid();
  if (auto r = co_await tx.QueryParams(kEarlierInsertPoint, pg::InsertParams(point)); !r) co_return r.error();
  // The two columns named here are not in the recordset of the statement: the id is given as a
  // parameter, and the earlier value tables have no time of their own.
  const std::string cpu_values = pg::RowsAsJson(cpus, {"data_point_id", "timestamp"});
  if (auto r = co_await tx.Query(kEarlierInsertCpus, cpu_values, point.Id); !r) co_return r.error();
  const std::string disk_values = pg::RowsAsJson(disks, {"data_point_id", "timestamp"});
  if (auto r = co_await tx.Query(kEarlierInsertDisks, disk_values, point.Id); !r) co_return r.error();
  const std::string device_values = pg::RowsAsJson(devices, {"data_point_id", "timestamp"});
  if (auto r = co_await tx.Query(kEarlierInsertDevices, device_values, point.Id); !r) co_return r.error();
  co_return util::Status();
}

// Names only data_point; the rows of the three value tables go through the cascades of their
// foreign keys, so the time measured includes them.
constexpr const char* kEarlierCleanup = R"(delete from data_point where "timestamp" < now() - interval '28 days')";

// The size of the data point tables with their indexes (of all their day tables).
constexpr const char* kSize =
    "select sum(pg_total_relation_size(c.oid))::bigint as bytes, "
    "(select count(*) from data_point) as points from pg_class c "
    "where c.relkind = 'r' and c.relname ~ '^(cpu_|disk_|block_device_)?data_point(_.*)?$'";

// Holds the sizes of the run and the one io_context that all its pools use. The helpers turn
// coroutines into blocking calls and errors into exceptions, so the steps of RunAll read as a
// plain sequence, and a failure anywhere ends the bench in main.
class Bench {
 public:
  Bench(std::string cluster_url, int machines, int days, int sample, int inserts)
      : cluster_(std::move(cluster_url)), machines_(machines), days_(days), sample_(sample), inserts_(inserts) {}

  // The order is fixed by the data: the copy has to be made before Measure touches the first
  // database, because Measure deletes old points and inserts new ones. The drops at the start
  // remove what a run that was broken off, or one with KEEP=1, has left behind.
  void RunAll() {
    Admin("drop database if exists dp_earlier");
    Admin("drop database if exists dp_days");
    Admin("create database dp_earlier");
    Fill();
    // PostgreSQL copies a template database only while nobody else is connected to it, which is
    // why Fill closes its pool before it returns.
    Admin("create database dp_days template dp_earlier");
    std::printf(
        "| layout | load 1/5 min | bulk rows/s | InsertDataPoint points/s | size | points | series p50/p95 ms "
        "(cpu, disk, block-device, memory, latest) | alert query ms | cleanup s | size after | vacuum s "
        "| migration s |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    // Keys are the name of a series and a machine, such as "cpu machine-150", and values are the
    // JSON text of the answer. Both databases are asked about the same machines, so the keys
    // match.
    std::map<std::string, std::string> earlier = Measure("dp_earlier", false);
    const bool keep = Setting("KEEP", 0) != 0;     // KEEP=1 leaves both databases for a look at their plans
    if (!keep) Admin("drop database dp_earlier");  // before the migration copies the other one
    std::map<std::string, std::string> days = Measure("dp_days", true);
    int differing = 0;
    for (const auto& [key, answer] : earlier) {
      // The lookup creates an empty entry for a key that is missing in the day tables, so a
      // missing answer counts as a difference. The count goes on after the third difference, but
      // only the first three are printed.
      if (days[key] != answer) {
        if (differing++ < 3)
          std::printf("answer differs: %s\n  earlier %s\n  days    %s\n", key.c_str(), answer.c_str(),
                      days[key].c_str());
      }
    }
    std::printf("\nanswers compared: %zu, differing: %d\n", earlier.size(), differing);
    if (!keep) Admin("drop database dp_days");
    // Comes after the table is printed and the databases are dropped, so the figures are still
    // shown while the exit code tells a script that the answers differ.
    if (differing != 0) std::exit(1);
  }

 private:
  // Replaces the text after the last slash, so a URL ending in /postgres becomes one ending in
  // /dp_days. Parameters after the database name are cut off with it.
  std::string Url(const std::string& database) const { return cluster_.substr(0, cluster_.rfind('/') + 1) + database; }

  // Turns a coroutine into a blocking call with its result, so a time taken around it covers the
  // whole operation. It drives io_ itself and must not be used from a coroutine that is already
  // running there.
  template <class T>
  T Run(asio::awaitable<T> c) {
    return orlane::testing::RunCoroutine(io_, std::move(c));
  }

  // The default of 16 connections equals the number of lanes in InsertRate, so no lane has to wait
  // there for the connection of another.
  std::shared_ptr<pg::Pool> Open(const std::string& database, int size = 16) {
    auto pool = pg::Pool::Create(io_.get_executor(), pg::PoolOptions{Url(database), size});
    if (!pool) throw std::runtime_error(pool.error().Message());
    return *pool;
  }

  // Works on the maintenance database of the URL, since a database can be neither dropped nor
  // copied through a connection to itself. The pool has one connection and is closed at once.
  void Admin(const std::string& sql) {
    auto pool = Open(cluster_.substr(cluster_.rfind('/') + 1), 1);
    Exec(*pool, sql);
    pool->Close();
  }

  // Turns a failed status into the exception that main reports, with what was being done in front
  // of the message.
  static void Check(const util::Status& s, const std::string& what) {
    if (!s) throw std::runtime_error(what + ": " + s.error().Message());
  }
  // For statements without parameters, among them the scripts of several statements. Only the
  // first 60 characters go into the error text, as the scripts are long.
  void Exec(pg::Pool& pool, const std::string& sql) { Check(Run(pool.Execute(sql)), sql.substr(0, 60)); }
  template <class... Args>
  pg::QueryResult Query(pg::Pool& pool, const std::string& sql, const Args&... args) {
    auto r = Run(pool.Query(sql, args...));
    if (!r) throw std::runtime_error(sql.substr(0, 60) + ": " + r.error().Message());
    return std::move(*r);
  }

  // The earlier layout filled: one old day wholly before the cut-off of 28 days, then DAYS days
  // up to now, one day per statement of each table.
  void Fill() {
    auto pool = Open("dp_earlier");
    // The current schema comes first because kEarlierLayout changes an existing one: it drops the
    // day tables with their functions and trigger and creates the single tables in their place.
    // The rest of the schema, such as servers and block_devices, stays as migrated.
    Check(Run(MigrateSchema(*pool)), "migrate");
    Exec(*pool, kEarlierLayout);
    Exec(*pool, "alter table servers disable trigger trg_create_package_partition");
    Query(*pool, kMachines, machines_);
    Exec(*pool, "alter table servers enable trigger trg_create_package_partition");
    Exec(*pool, kInventory);
    // The old day starts one day before the midnight (UTC) at or before the cut-off. If now is day
    // 40 at 10:00, the cut-off is day 12 at 10:00, its midnight is day 12 at 00:00 and the old day
    // is day 11, so the cleanup removes all of it. The recent part starts DAYS days before the
    // current full hour: with DAYS=1 at 10:20 it runs from 10:00 yesterday to shortly before 10:00
    // today.
    auto starts =
        Query(*pool,
              "select (date_trunc('day', now() - interval '28 days', 'UTC') - interval '1 day')::text as old, "
              "(date_trunc('hour', now()) - $1::int * interval '1 day')::text as recent",
              days_);
    // 96 quarter hours are 24 hours. The start is kept as text and passed unchanged to the four
    // fill statements, so their time windows agree exactly.
    std::vector<std::pair<std::string, int>> chunks = {{std::string(starts[0].Text("old")), 96}};
    for (int day = 0; day < days_; ++day) {
      auto start = Query(*pool, "select ($1::timestamptz + $2::int * interval '1 day')::text as t",
                         std::string(starts[0].Text("recent")), day);
      chunks.emplace_back(std::string(start[0].Text("t")), 96);
    }
    double seconds = 0;
    long long rows = 0;
    for (const auto& [start, quarters] : chunks) {
      const auto began = Clock::now();
      // The points have to come first: the other three statements select their rows from
      // data_point and refer to it by foreign key.
      for (const char* sql : {kFillPoints, kFillCpus, kFillDisks, kFillDevices}) {
        // Only the statement for the points takes the number of machines. Comparing the pointers
        // is enough, as the list holds the very constants named here.
        auto r =
            sql == kFillPoints ? Query(*pool, sql, start, quarters, machines_) : Query(*pool, sql, start, quarters);
        // Counts the rows of all four tables. A point makes 1 + 4 + 3 + 2 = 10 rows, so a day of
        // 10000 machines is 960000 points and 9.6 million rows.
        rows += r.AffectedRows();
      }
      // Adds up the inserts alone; the queries for the start times, the inventory and the vacuum
      // are not part of the rate.
      seconds += Seconds(began);
      std::fprintf(stderr, "filled the day from %s (%.0f s so far)\n", start.c_str(), seconds);
    }
    // Done before the copy, so the copy starts with the same planner statistics and the same
    // vacuumed tables.
    Exec(*pool, "vacuum analyze");
    fill_rate_ = static_cast<double>(rows) / seconds;
    pool->Close();
  }

  // Runs f for each sampled server, returning the p50 and p95 of its time in milliseconds.
  std::string Latency(const std::function<void(int)>& f) {
    std::vector<double> ms;
    for (int n = 0; n < sample_; ++n) {
      const auto began = Clock::now();
      f(n);
      ms.push_back(Seconds(began) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    char text[64];
    // With 200 samples in ascending order these are the elements 100 and 190. At least one sample
    // is needed, as an empty list has no element to read.
    std::snprintf(text, sizeof text, "%.1f/%.1f", ms[ms.size() / 2], ms[ms.size() * 95 / 100]);
    return text;
  }

  // Spreads the samples evenly over the machines: sample 3 of 200 among 10000 is machine-150. The
  // widening to long long comes before the multiplication, so the product does not overflow an
  // int. The result depends on the arguments only, so both databases are asked about the same
  // machines.
  static std::string MachineOf(int n, int machines, int sample) {
    return "machine-" + std::to_string(static_cast<long long>(n) * machines / sample);
  }

  // A {name: value} column as a map; what does not decode stays empty (as the store reads it).
  template <class T>
  static std::map<std::string, T> MapColumn(const pg::Row& row, std::string_view column, bool drop_empty) {
    std::map<std::string, T> out;
    boost::system::error_code ec;
    boost::json::value object = boost::json::parse(row.Text(column), ec);
    if (ec || !object.is_object()) return out;
    for (const auto& [key, value] : object.as_object()) {
      // Skips what a left join without a match leaves in an aggregated object: an empty name or a
      // null value. Without drop_empty such an entry is decoded like the others.
      if (drop_empty && (key.empty() || value.is_null())) continue;
      T item{};
      // One value that does not decode empties the whole map; the entries read so far are
      // discarded too.
      if (!util::ReadJson(value, item)) return {};
      out[std::string(key)] = item;
    }
    return out;
  }

  // Runs one of the earlier chart queries for a machine and gives its rows as JSON. Decoding and
  // writing the JSON belong to the time Latency takes, as they do for the day tables through
  // JsonOf. The maps callback runs after the plain columns of a row are set and fills the fields
  // that come from JSON columns.
  template <class T, class Maps>
  std::string EarlierSeries(pg::Pool& pool, const std::string& sql, const std::string& machine, Maps maps) {
    auto result = Query(pool, sql, machine);
    std::vector<T> entries(static_cast<std::size_t>(result.RowCount()));
    // Built once from the result and then applied to its rows one after the other.
    pg::RecordColumns<T> columns(result);
    for (int i = 0; i < result.RowCount(); ++i) {
      (void)columns(result[i], entries[static_cast<std::size_t>(i)]);
      maps(result[i], entries[static_cast<std::size_t>(i)]);
    }
    return util::ToJson(entries);
  }

  // An error becomes the text of the answer instead of an exception, so a failing chart query
  // shows up as a difference between the layouts and the run goes on.
  template <class T>
  static std::string JsonOf(const util::Result<T>& r) {
    return r ? util::ToJson(*r) : "error: " + r.error().Message();
  }

  // Takes the figures of one database and prints them as one row of the table. The steps that only
  // read come first, then the cleanup, then the inserts: another order would change the sizes and
  // the answers. days chooses between the functions of the store and the SQL of the earlier
  // release.
  std::map<std::string, std::string> Measure(const std::string& database, bool days) {
    auto pool = Open(database);
    double migration = 0;
    // Only the copy is migrated. The time covers the schema steps and the creation of the day
    // tables for the present time; the analyze after it is not counted, but it gives the planner
    // statistics for the new tables before they are queried.
    if (days) {
      const auto began = Clock::now();
      Check(Run(MigrateSchema(*pool)), "migrate");
      Check(Run(AddDataPointDays(*pool, DataPointDayBounds(std::chrono::system_clock::now()))), "days");
      migration = Seconds(began);
      Exec(*pool, "analyze");
    }
    // Read after the migration and before the first query, to show how busy the machine was when
    // the measurements began.
    const std::string load = LoadAverage();
    auto size = Query(*pool, kSize);
    const auto bytes = *size[0].Get<std::int64_t>("bytes");
    const std::string points(size[0].Text("points"));

    std::map<std::string, std::string> answers;
    std::vector<std::string> latencies;
    // Measures one kind of chart for the sampled servers and keeps the answers for the comparison
    // in RunAll. The latencies are stored by position, so both branches below must call it in the
    // order of the table's heading: cpu, disk, block-device, memory, latest.
    auto series = [&](const char* name, const std::function<std::string(const Server&)>& answer) {
      latencies.push_back(Latency([&](int n) {
        Server server;
        // Of the server only the id is set; the earlier queries need nothing else, and the
        // functions of the store get the same object.
        server.MachineId = MachineOf(n, machines_, sample_);
        answers[std::string(name) + " " + server.MachineId] = answer(server);
      }));
    };
    if (days) {
      series("cpu", [&](const Server& s) { return JsonOf(Run(GetCpuDataPoints(*pool, s))); });
      series("disk", [&](const Server& s) { return JsonOf(Run(GetDiskDataPoints(*pool, s))); });
      series("block-device", [&](const Server& s) { return JsonOf(Run(GetBlockDeviceDataPoints(*pool, s))); });
      series("memory", [&](const Server& s) { return JsonOf(Run(GetMemoryDataPoints(*pool, s))); });
      series("latest", [&](const Server& s) { return JsonOf(Run(GetLatestDataPoint(*pool, s))); });
    } else {
      series("cpu", [&](const Server& s) {
        return EarlierSeries<CpuDataPointData>(*pool, kEarlierCpu, s.MachineId, [](const pg::Row& r, auto& e) {
          e.IndividualCores = MapColumn<double>(r, "individual_cores", false);
        });
      });
      series("disk", [&](const Server& s) {
        return EarlierSeries<DiskDataPointData>(*pool, kEarlierDisk, s.MachineId, [](const pg::Row& r, auto& e) {
          e.IndividualDisks = MapColumn<double>(r, "individual_disks", false);
        });
      });
      series("block-device", [&](const Server& s) {
        return EarlierSeries<BlockDeviceDataPointData>(
            *pool, kEarlierBlockDevice, s.MachineId, [](const pg::Row& r, auto& e) {
              e.IndividualDevices = MapColumn<TemperatureData>(r, "individual_devices", false);
            });
      });
      // The callback does nothing because this query has no JSON column.
      series("memory", [&](const Server& s) {
        return EarlierSeries<MemoryDataPointData>(*pool, kEarlierMemory, s.MachineId, [](const pg::Row&, auto&) {});
      });
      series("latest", [&](const Server& s) {
        // The list text loses its first and its last two characters and gets its line feed back,
        // so [{"a":1}] and a line feed become {"a":1} and a line feed. An empty list with its line
        // feed is 3 characters long and stays as it is.
        std::string rows =
            EarlierSeries<LatestDataPoint>(*pool, kEarlierLatest, s.MachineId, [](const pg::Row& r, auto& e) {
              e.IndividualDisks = MapColumn<double>(r, "individual_disks", true);
              e.IndividualDevices = MapColumn<double>(r, "individual_devices", true);
            });
        // One entry as the store gives it (an object, not a list of one).
        return rows.size() > 3 ? rows.substr(1, rows.size() - 3) + "\n" : rows;
      });
    }
    // The time covers the query, the decoding and the JSON text in both branches, so the two
    // layouts are measured alike.
    auto began = Clock::now();
    std::string alerts;
    if (days) {
      alerts = JsonOf(Run(GetHighCpuAverages(*pool)));
    } else {
      auto result = Query(*pool, kEarlierHighCpu);
      std::vector<CpuAvg> entries(static_cast<std::size_t>(result.RowCount()));
      pg::RecordColumns<CpuAvg> columns(result);
      for (int i = 0; i < result.RowCount(); ++i) (void)columns(result[i], entries[static_cast<std::size_t>(i)]);
      alerts = util::ToJson(entries);
    }
    const double alert_ms = Seconds(began) * 1000;
    // Compares the number of alerts and not their values: each entry is one JSON object and so
    // adds one opening brace.
    answers["alerts (count)"] = std::to_string(std::count(alerts.begin(), alerts.end(), '{'));

    began = Clock::now();
    if (days) {
      Check(Run(DeleteOldDataPoints(*pool)), "cleanup");
    } else {
      Query(*pool, kEarlierCleanup);
    }
    const double cleanup = Seconds(began);
    // Read before the vacuum, so in the earlier layout the space of the deleted rows is still part
    // of the size, while the tables dropped with their days are gone from it.
    auto after = Query(*pool, kSize);
    const auto bytes_after = *after[0].Get<std::int64_t>("bytes");
    double vacuum = 0;
    // Only the earlier layout deletes rows and so needs the vacuum; the day tables show 0.0 in
    // this column.
    if (!days) {
      began = Clock::now();
      Exec(*pool, "vacuum data_point, cpu_data_point, disk_data_point, block_device_data_point");
      vacuum = Seconds(began);
    }

    // Comes last because it adds points, which would otherwise show in the sizes and in the
    // answers.
    const double insert_rate = InsertRate(*pool, days);
    // The bulk rate is the same in both rows, as only the earlier layout was filled. Sizes are
    // divided by 2 to the power of 30. The migration time is cut to 6 characters, so 123.456789
    // prints as 123.45. The temporary strings behind c_str live until the call is over.
    std::printf(
        "| %s | %s | %.0f | %.0f | %.2f GiB | %s | %s | %.0f | %.1f | %.2f GiB | %.1f | %s |\n",
        days ? "day tables" : "earlier (one table)", load.c_str(), fill_rate_, insert_rate,
        static_cast<double>(bytes) / (1 << 30), points.c_str(),
        (latencies[0] + ", " + latencies[1] + ", " + latencies[2] + ", " + latencies[3] + ", " + latencies[4]).c_str(),
        alert_ms, cleanup, static_cast<double>(bytes_after) / (1 << 30), vacuum,
        days ? std::to_string(migration).substr(0, 6).c_str() : "-");
    // The next database can take minutes, so this row is written out before it starts.
    std::fflush(stdout);
    pool->Close();
    return answers;
  }

  // InsertDataPoint (or the earlier release's statements) for INSERTS points of the sampled servers, 16 at once, each
  // with 4 processor, 3 partition and 2 block-device values, as points per second.
  double InsertRate(pg::Pool& pool, bool days) {
    constexpr int kWidth = 16;
    // Plain integers are enough: one thread runs io_, so the lanes take turns and never count at
    // the same moment.
    int done = 0;
    int failed = 0;
    const auto began = Clock::now();
    for (int lane = 0; lane < kWidth; ++lane) {
      // The lane number is captured by value because the loop has moved on by the time the
      // coroutine runs. The rest is captured by reference and stays valid, since io_.run returns
      // only after the lanes have finished.
      asio::co_spawn(
          io_,
          [&, lane]() -> asio::awaitable<void> {
            // Each lane takes every 16th number: lane 3 inserts 3, 19, 35 and so on. Together the
            // lanes cover each of the INSERTS numbers exactly once, without a shared counter.
            for (int n = lane; n < inserts_; n += kWidth) {
              DataPoint point;
              point.Timestamp = std::chrono::system_clock::now();
              // Goes round the sampled servers, so with 200 samples the points 0 and 200 belong to
              // the same machine.
              point.ServerId = MachineOf(n % sample_, machines_, sample_);
              point.RamTotal = 8;
              std::vector<CpuDataPoint> cpus = {{10, "cpu0", ""}, {20, "cpu1", ""}, {30, "cpu2", ""}, {40, "cpu3", ""}};
              std::vector<DiskDataPoint> disks = {
                  {0, 10, 1, "/dev/sda1", ""}, {0, 10, 2, "/dev/sda2", ""}, {0, 10, 3, "/dev/sdb1", ""}};
              std::vector<BlockDeviceDataPoint> devices = {{"sda", 40000, 1, 1, ""}, {"sdb", 41000, 1, 1, ""}};
              // Each point has its own transaction, as a refresh would write it, so the rate
              // includes a commit for every point.
              auto s = co_await InTransaction(pool, [&](pg::Queryable& tx) -> asio::awaitable<util::Status> {
                if (days) co_return co_await InsertDataPoint(tx, point, cpus, disks, devices);
                co_return co_await EarlierInsert(tx, point, cpus, disks, devices);
              });
              // A failure does not stop the lane; it is counted here and reported after all lanes
              // are done.
              ++(s ? done : failed);
            }
          },
          asio::detached);
    }
    // The earlier calls have let io_ run out of work, which leaves it stopped; without the restart
    // run would return at once and no point would be written.
    io_.restart();
    io_.run();
    // A rate with failed inserts would not be comparable, so it is not reported at all.
    if (failed != 0) throw std::runtime_error(std::to_string(failed) + " inserts failed");
    return done / Seconds(began);
  }

  // Serves the pools of all steps. No other thread runs it, so nothing moves on it outside Run and
  // InsertRate.
  asio::io_context io_;
  std::string cluster_;
  int machines_;
  int days_;
  int sample_;
  int inserts_;
  // Rows per second of the bulk inserts, set by Fill and printed by Measure, so Fill has to run
  // before it.
  double fill_rate_ = 0;
};

}  // namespace

// The exit code is 2 for wrong arguments, 1 for a failed step or differing answers, and 0
// otherwise. The URL must end in the name of a maintenance database, which Admin uses and Url
// replaces.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s postgresql://.../postgres\n", argv[0]);
    return 2;
  }
  try {
    Bench bench(argv[1], Setting("MACHINES", 10000), Setting("DAYS", 1), Setting("SAMPLE", 200),
                Setting("INSERTS", 20000));
    bench.RunAll();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
