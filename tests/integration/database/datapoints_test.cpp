#include "database/datapoints.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "database/in_transaction.h"
#include "store_fixture.h"

namespace orlane::database {
namespace {

class DataPointsTest : public StoreTest {
 protected:
  // The UTC midnights from the day of the time `from` before the database's now to `to` after it.
  std::vector<util::TimePoint> Midnights(const std::string& from, const std::string& to) {
    auto rows =
        Run(pool_->Query("select d from generate_series(date_trunc('day', now() - $1::interval, 'UTC'), "
                         "now() + $2::interval, interval '1 day') d",
                         from, to));
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<util::TimePoint> bounds;
    for (int i = 0; rows && i < rows->RowCount(); ++i) bounds.push_back(*(*rows)[i].Get<util::TimePoint>("d"));
    return bounds;
  }

  // Replaces the day tables by ones from `age` before the database's now (at UTC midnights) to
  // three days ahead.
  void DaysFrom(const std::string& age) {
    Sql("select data_point_drop_days('infinity')");
    ASSERT_TRUE(Run(AddDataPointDays(*pool_, Midnights(age, "3 days"))));
  }

  std::string Scalar(const std::string& sql) { return db_.Scalar(sql); }

  // The suffix of the day table (UTC midnights) of the time `age` before the database's now.
  std::string DayOf(const std::string& age) {
    return Scalar("select to_char((now() - interval '" + age + "') at time zone 'UTC', 'YYYYMMDD_0000')");
  }

  // The table of each data point and of each of its values, "id:table/table..." sorted by time.
  std::string Placement() {
    auto rows = Run(pool_->Query(
        "select string_agg(d.id || ':' || d.tableoid::regclass::text || coalesce(v.tables, ''), ',' "
        "order by d.\"timestamp\") as placed from data_point d left join lateral ("
        " select string_agg('/' || t.tableoid::regclass::text, '' order by t.tableoid::regclass::text) as tables from ("
        "  select tableoid, data_point_id from cpu_data_point union all select tableoid, data_point_id"
        "  from disk_data_point union all select tableoid, data_point_id from block_device_data_point) t"
        " where t.data_point_id = d.id) v on true"));
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? std::string((*rows)[0].Text("placed")) : "";
  }

  // Inserts a data point `age` before the database's now, returning its id.
  std::string AddPoint(const std::string& machine_id, const std::string& age, std::vector<CpuDataPoint> cpus,
                       std::vector<DiskDataPoint> disks, std::vector<BlockDeviceDataPoint> devices = {},
                       std::uint64_t ram_used = 50, std::uint64_t ram_total = 200) {
    auto now = Run(pool_->Query("select now() - $1::interval as t", age));
    DataPoint point;
    point.Timestamp = *(*now)[0].Get<util::TimePoint>("t");
    point.ServerId = machine_id;
    point.RamUsed = ram_used;
    point.RamTotal = ram_total;
    point.SwapTotal = 0;
    point.CpuTemperature = 41.5f;
    auto s = Run(InsertDataPoint(*pool_, point, cpus, disks, devices));
    EXPECT_TRUE(s) << s.error().Message();
    return point.Id;
  }
};

TEST_F(DataPointsTest, SeriesOfTheLastSevenDays) {
  Server server = AddServer("m1");
  Inventory inventory;
  BlockDevice sda;
  sda.Name = "sda";
  sda.Capacity = 100;
  sda.CriticalTemperature = 70000;
  BlockDevice empty;
  empty.Name = "sr0";
  empty.Capacity = 0;
  inventory.BlockDevices = {sda, empty};
  ASSERT_TRUE(Run(ReplaceInventory(*pool_, "m1", inventory)));

  AddPoint("m1", "8 days", {{10, "cpu0", ""}}, {});
  AddPoint("m1", "2 hours", {{10, "cpu1", ""}, {20, "cpu0", ""}}, {{0, 3, 1, "/dev/b", ""}, {0, 0, 0, "/dev/a", ""}},
           {{"sda", 45000, 1, 1, ""}, {"sr0", 30000, 1, 1, ""}, {"sdb", std::nullopt, 1, 1, ""}});
  AddPoint("m1", "1 hour", {{50, "cpu0", ""}}, {}, {}, 0, 0);

  auto cpu = Run(GetCpuDataPoints(*pool_, server));
  ASSERT_TRUE(cpu) << cpu.error().Message();
  ASSERT_EQ(cpu->size(), 2u);
  EXPECT_LT((*cpu)[0].Timestamp, (*cpu)[1].Timestamp);
  std::string json = util::ToJson((*cpu)[0]);
  EXPECT_NE(json.find("\"temperature\":41.5,\"avgAllCores\":15,\"individualCores\":{\"cpu0\":20,\"cpu1\":10}}"),
            std::string::npos)
      << json;

  auto disks = Run(GetDiskDataPoints(*pool_, server));
  ASSERT_TRUE(disks);
  ASSERT_EQ(disks->size(), 1u);
  EXPECT_EQ((*disks)[0].IndividualDisks.at("/dev/a"), 0);  // total 0 is 0 percent
  // The quotient is taken in single precision.
  EXPECT_EQ((*disks)[0].IndividualDisks.at("/dev/b"), static_cast<double>(1.0f / 3.0f) * 100);

  auto devices = Run(GetBlockDeviceDataPoints(*pool_, server));
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(util::ToJson((*devices)[0].IndividualDevices),
            "{\"sda\":{\"current\":45,\"warning\":0,\"critical\":70}}\n");

  auto memory = Run(GetMemoryDataPoints(*pool_, server));
  ASSERT_TRUE(memory);
  ASSERT_EQ(memory->size(), 2u);
  EXPECT_EQ((*memory)[0].AvgRamUsage, 25);
  EXPECT_EQ((*memory)[1].AvgRamUsage, 0);
  EXPECT_EQ((*memory)[0].AvgSwapUsage, 0);

  Server other = AddServer("m2");
  EXPECT_TRUE(Run(GetCpuDataPoints(*pool_, other))->empty());
  EXPECT_TRUE(Run(GetMemoryDataPoints(*pool_, other))->empty());
}

TEST_F(DataPointsTest, LatestPointNeedsProcessorAndDiskRows) {
  Server server = AddServer("m1");
  // Set only on this object, not in the database, so the 99 expected below shows that the uptime
  // comes from the server passed in.
  server.Uptime = 99;
  EXPECT_EQ(Run(GetLatestDataPoint(*pool_, server)).error().Message(), "no rows in result set");

  // Forty days is far outside the seven-day window of the series, yet this is still found as the
  // latest point. The load is (30 + 10) / 2 = 20.
  AddPoint("m1", "40 days", {{30, "cpu0", ""}, {10, "cpu1", ""}}, {{0, 4, 1, "/", ""}, {0, 0, 0, "/boot", ""}});
  AddPoint("m1", "1 minute", {{90, "cpu0", ""}}, {});  // no disk rows: not a candidate
  auto latest = Run(GetLatestDataPoint(*pool_, server));
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(latest->AvgAllCores, 20);
  EXPECT_EQ(latest->AvgRamUsage, 25);
  EXPECT_EQ(latest->Uptime, 99);
  EXPECT_TRUE(latest->IndividualDevices.empty());
  EXPECT_EQ(util::ToJson(latest->IndividualDisks), "{\"/\":25,\"/boot\":0}\n");

  AddPoint("m1", "30 seconds", {{10, "cpu0", ""}}, {{0, 2, 1, "/", ""}}, {{"sda", 41000, 5, 6, ""}});
  latest = Run(GetLatestDataPoint(*pool_, server));
  ASSERT_TRUE(latest);
  EXPECT_EQ(util::ToJson(latest->IndividualDevices), "{\"sda\":41}\n");
}

TEST_F(DataPointsTest, HighProcessorLoadIsPerStoredCore) {
  struct Case {
    const char* machine;
    int cores;
    float usage;
    bool reported;
  } cases[] = {{"quarter", 4, 80, false}, {"busy", 1, 80, true}, {"edge", 2, 150, true}, {"coreless", 0, 99, false}};
  for (const Case& c : cases) {
    AddServer(c.machine);
    Inventory inventory;
    Cpu cpu;
    for (int i = 0; i < c.cores; ++i)
      cpu.Cores.push_back(CpuCore{0, 1000, std::string("c").append(std::to_string(i)), 0});
    inventory.Cpus = {cpu};
    ASSERT_TRUE(Run(ReplaceInventory(*pool_, c.machine, inventory)));
    AddPoint(c.machine, "1 hour", {{c.usage, "cpu0", ""}}, {});
    AddPoint(c.machine, "2 days", {{100, "cpu0", ""}}, {});  // older than a day: ignored
  }
  auto high = Run(GetHighCpuAverages(*pool_));
  ASSERT_TRUE(high) << high.error().Message();
  std::map<std::string, float> by_server;
  for (const auto& a : *high) by_server[a.ServerId] = a.Usage;
  for (const Case& c : cases) EXPECT_EQ(by_server.count(c.machine) == 1, c.reported) << c.machine;
  EXPECT_EQ(by_server["edge"], 75);
}

TEST_F(DataPointsTest, CleanupDeletesPointsOlderThan28DaysWithTheirRows) {
  AddServer("m1");
  std::string old = AddPoint("m1", "29 days", {{1, "cpu0", ""}}, {{0, 1, 1, "/", ""}}, {{"sda", 1, 1, 1, ""}});
  std::string edge = AddPoint("m1", "27 days 23 hours", {{1, "cpu0", ""}}, {});
  ASSERT_TRUE(Run(DeleteOldDataPoints(*pool_)));
  auto left =
      Run(pool_->Query("select (select string_agg(id, ',') from data_point) as points, "
                       "(select count(*) from cpu_data_point) + (select count(*) from disk_data_point) + "
                       "(select count(*) from block_device_data_point) as details"));
  EXPECT_EQ((*left)[0].Text("points"), edge);
  EXPECT_EQ((*left)[0].Text("details"), "1");
}

TEST_F(DataPointsTest, CleanupDropsTheDaysBeforeTheCutOffAndDeletesTheRestRowByRow) {
  Server server = AddServer("m1");
  DaysFrom("35 days");
  auto add = [&](const char* age) {
    return AddPoint("m1", age, {{1, "cpu0", ""}}, {{0, 1, 1, "/", ""}}, {{"sda", 1000, 1, 1, ""}});
  };
  add("30 years");  // before every day table: waits in the default table
  add("30 days");
  add("28 days 1 minute");  // in the day the cut-off falls in
  std::string kept = add("27 days 23 hours 59 minutes");
  std::string recent = add("2 hours");
  std::string waiting = add("-4 days");  // after every day table: waits for its day
  add("-400 days");                      // after any day that will be added: deleted
  const std::string old_days = "select count(*) from data_point_days() where upper_bound <= now() - interval '28 days'";
  const std::string tables_of = "select count(*) from pg_inherits where inhparent = ";
  ASSERT_EQ(Scalar(old_days), "7");
  auto series_before = Run(GetCpuDataPoints(*pool_, server));
  ASSERT_TRUE(series_before);
  ASSERT_FALSE(series_before->empty());
  series_before->pop_back();  // the point of 400 days ahead

  ASSERT_TRUE(Run(DeleteOldDataPoints(*pool_)));
  EXPECT_EQ(Scalar(old_days), "0");
  for (const char* values : {"cpu_data_point", "disk_data_point", "block_device_data_point"}) {
    EXPECT_EQ(Scalar(tables_of + "'" + values + "'::regclass"), Scalar(tables_of + "'data_point'::regclass"));
  }
  auto in_day = [&](const std::string& id, const std::string& day) {
    return id + ":data_point_" + day + "/block_device_data_point_" + day + "/cpu_data_point_" + day +
           "/disk_data_point_" + day;
  };
  EXPECT_EQ(Placement(), in_day(kept, DayOf("27 days 23 hours 59 minutes")) + "," + in_day(recent, DayOf("2 hours")) +
                             "," + in_day(waiting, "default"));
  auto series_after = Run(GetCpuDataPoints(*pool_, server));
  ASSERT_TRUE(series_after);
  EXPECT_EQ(util::ToJson(*series_after), util::ToJson(*series_before));
}

TEST_F(DataPointsTest, DaysStartAtTheProcessMidnightsWhateverTheSessionZone) {
  // New York leaves standard time on 2027-03-14: that day has 23 hours.
  const char* zone = std::getenv("TZ");
  const std::string saved = zone != nullptr ? zone : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  std::vector<util::TimePoint> bounds = DataPointDayBounds(*util::ParseTime("2027-03-14T12:00:00Z"));
  // The database takes only days near its own time: those of today in New York.
  const std::vector<util::TimePoint> today = DataPointDayBounds(std::chrono::system_clock::now());
  if (zone != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  std::string texts;
  for (util::TimePoint bound : bounds) texts += util::FormatRfc3339(bound) + " ";
  EXPECT_EQ(texts,
            "2027-03-13T05:00:00Z 2027-03-14T05:00:00Z 2027-03-15T04:00:00Z 2027-03-16T04:00:00Z "
            "2027-03-17T04:00:00Z 2027-03-18T04:00:00Z ");

  // "data_point_YYYYMMDD_HHMM" and "DD HH:MM" of a time, in UTC.
  auto name = [](util::TimePoint t) {
    const std::string s = util::FormatRfc3339(t);
    return "data_point_" + s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + "_" + s.substr(11, 2) + s.substr(14, 2);
  };
  auto day_and_time = [](util::TimePoint t) {
    std::string s = util::FormatRfc3339(t).substr(8, 8);
    s[2] = ' ';
    return s;
  };

  AddServer("m1");
  Sql("select data_point_drop_days('infinity')");
  // A session far from UTC and from New York adds the days and writes the points.
  auto written = Run(InTransaction(*pool_, [&](pg::Queryable& tx) -> asio::awaitable<util::Status> {
    if (auto set = co_await tx.Execute("set local timezone = 'Pacific/Kiritimati'"); !set) co_return set.error();
    if (auto days = co_await AddDataPointDays(tx, today); !days) co_return days;
    for (util::TimePoint at : {today[2] - std::chrono::microseconds(1), today[2], today[0] - std::chrono::seconds(1)}) {
      DataPoint point;
      point.Timestamp = at;
      point.ServerId = "m1";
      std::vector<CpuDataPoint> cpus = {{1, "cpu0", ""}};
      std::vector<DiskDataPoint> disks;
      std::vector<BlockDeviceDataPoint> devices;
      if (auto s = co_await InsertDataPoint(tx, point, cpus, disks, devices); !s) co_return s;
    }
    co_return util::Status();
  }));
  ASSERT_TRUE(written) << written.error().Message();
  auto values_of = [](const std::string& day) { return day + "/cpu_" + day; };
  EXPECT_EQ(
      Scalar("select string_agg(d.tableoid::regclass || '/' || c.tableoid::regclass, ',' order by d.\"timestamp\") "
             "from data_point d join cpu_data_point c on c.data_point_id = d.id"),
      values_of("data_point_default") + "," + values_of(name(today[1])) + "," + values_of(name(today[2])));
  EXPECT_EQ(Scalar("select string_agg(name, ',' order by lower_bound) from data_point_days()"),
            name(today[0]) + "," + name(today[1]) + "," + name(today[2]) + "," + name(today[3]) + "," + name(today[4]));

  // A process in another zone later goes on from the newest day: no gap, no overlap.
  const util::TimePoint utc_midnight = std::chrono::floor<std::chrono::days>(today[5]) + std::chrono::days(1);
  const std::vector<util::TimePoint> utc_midnights = {utc_midnight, utc_midnight + std::chrono::days(1)};
  ASSERT_TRUE(Run(AddDataPointDays(*pool_, utc_midnights)));
  EXPECT_EQ(Scalar("select string_agg(name || ' to ' || to_char(upper_bound at time zone 'UTC', 'DD HH24:MI'), ',' "
                   "order by lower_bound) from data_point_days() where lower_bound >= '" +
                   util::FormatRfc3339(today[4]) + "'"),
            name(today[4]) + " to " + day_and_time(today[5]) + "," + name(today[5]) + " to " +
                day_and_time(utc_midnights[0]) + "," + name(utc_midnights[0]) + " to " +
                day_and_time(utc_midnights[1]));
}

TEST_F(DataPointsTest, PointsOfADayAddedLaterMoveOutOfTheDefaultTable) {
  Server server = AddServer("m1");
  DaysFrom("1 day");  // the days up to 3 days ahead
  std::string ahead =
      AddPoint("m1", "-5 days", {{7, "cpu0", ""}, {9, "cpu1", ""}}, {{0, 2, 1, "/", ""}}, {{"sda", 1000, 1, 1, ""}});
  std::string now = AddPoint("m1", "1 minute", {{1, "cpu0", ""}}, {});
  auto series_before = Run(GetCpuDataPoints(*pool_, server));
  ASSERT_TRUE(series_before);
  ASSERT_EQ(series_before->size(), 2u);
  const std::string today = DayOf("1 minute");
  EXPECT_EQ(Placement(), now + ":data_point_" + today + "/cpu_data_point_" + today + "," + ahead +
                             ":data_point_default/block_device_data_point_default/cpu_data_point_default/"
                             "cpu_data_point_default/disk_data_point_default");

  // A value without its data point (written by hand) would keep its day from being added as well.
  Sql("insert into cpu_data_point (usage, cpu_id, data_point_id, \"timestamp\") "
      "values (1, 'cpu0', 'alone', now() + interval '6 days')");
  const std::vector<util::TimePoint> bounds = Midnights("-4 days", "7 days");
  ASSERT_TRUE(Run(AddDataPointDays(*pool_, bounds)));
  ASSERT_TRUE(Run(AddDataPointDays(*pool_, bounds)));  // a second time adds nothing

  const std::string day = DayOf("-5 days");
  EXPECT_EQ(Placement(), now + ":data_point_" + today + "/cpu_data_point_" + today + "," + ahead + ":data_point_" +
                             day + "/block_device_data_point_" + day + "/cpu_data_point_" + day + "/cpu_data_point_" +
                             day + "/disk_data_point_" + day);
  EXPECT_EQ(Scalar("select count(*) from data_point_days()"), "8");
  EXPECT_EQ(Scalar("select tableoid::regclass::text from cpu_data_point where data_point_id = 'alone'"),
            "cpu_data_point_" + DayOf("-6 days"));
  auto series_after = Run(GetCpuDataPoints(*pool_, server));
  ASSERT_TRUE(series_after);
  EXPECT_EQ(util::ToJson(*series_after), util::ToJson(*series_before));
}

// A process whose clock once ran years ahead (a machine without a battery-backed clock that starts
// before its time is set) and then right again: every day table still holds one day, and the
// points of the days ahead get tables of a day that the cleanup drops in time.
TEST_F(DataPointsTest, AClockThatRanAheadOnceLeavesDaysOfADay) {
  AddServer("m1");
  DaysFrom("1 day");
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(Run(AddDataPointDays(*pool_, DataPointDayBounds(now + std::chrono::hours(24 * 365 * 3)))));
  ASSERT_TRUE(Run(AddDataPointDays(*pool_, DataPointDayBounds(now))));
  AddPoint("m1", "-5 days", {{1, "cpu0", ""}}, {});
  EXPECT_EQ(Scalar("select count(*) from data_point_days() where upper_bound - lower_bound > interval '25 hours'"),
            "0");
  // The point of five days ahead lies in a table that the cleanup drops only years later.
  EXPECT_EQ(Scalar("select count(*) from data_point d join data_point_days() t on t.name = d.tableoid::regclass::text "
                   "where t.upper_bound - t.lower_bound > interval '25 hours'"),
            "0");
}

// A refresh in flight while the cleanup adds a day: its point (an agent's clock some days ahead)
// waits in the default table uncommitted when the cleanup looks there, and is committed while the
// cleanup waits to create the day's table. The day is added all the same.
TEST_F(DataPointsTest, ADayIsAddedWhileARefreshWritesAPointOfIt) {
  AddServer("m1");
  DaysFrom("1 day");
  const std::string newest = Scalar("select max(upper_bound) from data_point_days()");
  const util::TimePoint start = *util::ParseTime(Scalar(
      "select to_char(max(upper_bound) at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') from data_point_days()"));
  std::optional<util::Status> added;
  bool committed = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto written = co_await InTransaction(*pool_, [&](pg::Queryable& tx) -> asio::awaitable<util::Status> {
          DataPoint point;
          point.Timestamp = start + std::chrono::hours(12);
          point.ServerId = "m1";
          std::vector<CpuDataPoint> cpus = {{1, "cpu0", ""}};
          std::vector<DiskDataPoint> disks;
          std::vector<BlockDeviceDataPoint> devices;
          if (auto s = co_await InsertDataPoint(tx, point, cpus, disks, devices); !s) co_return s;
          asio::co_spawn(
              io_,
              [&]() -> asio::awaitable<void> {
                const std::vector<util::TimePoint> bounds = {start, start + std::chrono::hours(24)};
                added = co_await AddDataPointDays(*pool_, bounds);
              },
              asio::detached);
          // Until the cleanup waits for this transaction's lock on the data points.
          for (;;) {
            auto waiting = co_await pool_->Query(
                "select count(*) as n from pg_stat_activity where wait_event_type = 'Lock' "
                "and query like '%data_point_add_days%'");
            if (!waiting) co_return waiting.error();
            if (*(*waiting)[0].Get<std::int64_t>("n") > 0) break;
            asio::steady_timer pause(io_, std::chrono::milliseconds(20));
            co_await pause.async_wait(asio::use_awaitable);
          }
          co_return util::Status();
        });
        committed = written.ok();
      },
      asio::detached);
  ASSERT_TRUE(RunUntil([&] { return committed && added.has_value(); }));
  EXPECT_TRUE(*added) << added->error().Message();
  EXPECT_EQ(Scalar("select max(upper_bound) > '" + newest + "' from data_point_days()"), "t");
}

TEST(DataPointJsonTest, TemperatureIsLeftOutWhenAbsent) {
  // A single row keeps the stored thousandths, unlike the series, which convert to degrees. The
  // "x" is not written to the JSON.
  BlockDeviceDataPoint d{"sda", std::nullopt, 5, 6, "x"};
  EXPECT_EQ(util::ToJson(d), "{\"device\":\"sda\",\"powerOnTime\":5,\"powerCycleCount\":6}\n");
  d.Temperature = 41000;
  EXPECT_EQ(util::ToJson(d), "{\"device\":\"sda\",\"temperature\":41000,\"powerOnTime\":5,\"powerCycleCount\":6}\n");
}

}  // namespace
}  // namespace orlane::database
