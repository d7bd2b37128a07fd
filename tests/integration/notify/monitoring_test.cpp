/*
 * Follows an alert from its cause to the phone: a threshold check or background job evaluates
 * figures, stores an alert row and pushes it through the notifier to a fake service.
 * MonitoringTest pairs one phone, so pushes and stored alerts match one to one, and TakeAlerts
 * compares both and empties them for the next case. CpuAlertJobTest adds stored load for the jobs,
 * which read the database instead of being handed a data point.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "background/cleanup.h"
#include "background/cpualert.h"
#include "database/datapoints.h"
#include "integration/notify/push_fixture.h"
#include "monitoring/adhoc.h"
#include "support/log_capture.h"

namespace orlane::monitoring {
namespace {

using database::BlockDeviceDataPoint;
using database::DataPoint;
using database::DiskDataPoint;

DiskDataPoint Disk(std::string partition, std::uint64_t used, std::uint64_t total) {
  DiskDataPoint disk;
  disk.Partition = std::move(partition);
  disk.Used = used;
  disk.Total = total;
  return disk;
}

BlockDeviceDataPoint Device(std::string name, std::optional<std::int64_t> temperature) {
  BlockDeviceDataPoint device;
  device.Device = std::move(name);
  device.Temperature = temperature;
  return device;
}

// The alerts a check raised, as stored and as pushed.
struct Raised {
  std::string measurement;
  std::string severity;
  float value = 0;
  std::optional<std::string> identifier;
};

class MonitoringTest : public pavilo::PushTest {
 protected:
  void SetUp() override {
    // The base has to run first, since it creates the notifier that alerting_ takes. Exactly one
    // phone is paired: a second would double the pushes and break the one-to-one comparison in
    // TakeAlerts.
    PushTest::SetUp();
    Pair({"phone"});
    alerting_ = Alerting{pool_, notifier_};
  }

  // Only the server is set, so a check sees just the figures its case fills in.
  DataPoint Point() const {
    DataPoint point;
    point.ServerId = server_.MachineId;
    return point;
  }

  // Every stored alert, oldest first, and checks that each one was pushed with the same figures.
  std::vector<Raised> TakeAlerts() {
    auto result = Run(pool_->Query(
        "select measurement, severity, value, identifier from alerts where server_id = $1 order by timestamp",
        server_.MachineId));
    EXPECT_TRUE(result);
    std::vector<Raised> raised;
    for (const auto& row : *result) {
      Raised r;
      EXPECT_TRUE(row.Scan("measurement", r.measurement));
      EXPECT_TRUE(row.Scan("severity", r.severity));
      EXPECT_TRUE(row.Scan("value", r.value));
      EXPECT_TRUE(row.Scan("identifier", r.identifier));
      raised.push_back(r);
    }
    auto pushed = push_.Messages();
    EXPECT_EQ(pushed.size(), raised.size());
    // The smaller count keeps the index inside both lists when they differ in length; that
    // mismatch has already been reported above.
    for (std::size_t i = 0; i < std::min(pushed.size(), raised.size()); ++i) {
      EXPECT_EQ(pushed[i].data["alertMeasurement"], raised[i].measurement);
      EXPECT_EQ(pushed[i].data["alertSeverity"], raised[i].severity);
      // Without an identifier the key has to be absent from the push, not present with an empty
      // value.
      EXPECT_EQ(pushed[i].data.contains("alertIdentifier"), raised[i].identifier.has_value());
    }
    // Both sides are emptied, so a table-driven test can call this after each case and see just
    // that case's alerts.
    Sql("delete from alerts");
    push_.Clear();
    return raised;
  }

  // Replaces the whole table with one device of server m-1, so a case does not meet the limits of
  // the one before it. An absent limit is written as SQL null.
  void AddBlockDevice(const std::string& name, std::optional<int> warning, std::optional<int> critical) {
    auto limit = [](std::optional<int> v) { return v ? std::to_string(*v) : std::string("null"); };
    Sql("delete from block_devices; insert into block_devices (server_id, name, capacity, warning_temperature, "
        "critical_temperature) values ('m-1', '" +
        name + "', 1000, " + limit(warning) + ", " + limit(critical) + ")");
  }

  Alerting alerting_;
};

TEST_F(MonitoringTest, DataPointChecksRaiseAlertsAboveTheirThresholds) {
  struct Case {
    const char* name;
    // A callable rather than a ready coroutine, so building the table creates no check; each one
    // is made when its case calls it.
    std::function<asio::awaitable<void>()> check;
    std::vector<Raised> expected;
  };
  auto ram = [&](std::uint64_t used, std::uint64_t total) {
    DataPoint p = Point();
    p.RamUsed = used;
    p.RamTotal = total;
    return CheckRamAdhoc(alerting_, p);
  };
  auto swap = [&](std::uint64_t used, std::uint64_t total) {
    DataPoint p = Point();
    p.SwapUsed = used;
    p.SwapTotal = total;
    return CheckSwapAdhoc(alerting_, p);
  };
  auto disk = [&](std::string partition, std::uint64_t used, std::uint64_t total) {
    return CheckDiskAdhoc(alerting_, Point(), Disk(partition, used, total));
  };
  // A threshold itself does not count as exceeded: 90 of 100 RAM raises nothing, while 9001 of
  // 10000 is 90.01 % and is critical. Disks have two steps, a warning above 75 % and critical
  // above 90 %, so exactly 90 % is still a warning. A total of 0 must raise nothing. Partitions
  // named overlay or ceph are skipped by their full name in any case, so overlay2 still alerts.
  const std::vector<Case> cases = {
      {"ram at exactly 90 %", [&] { return ram(90, 100); }, {}},
      {"ram just above 90 %", [&] { return ram(9001, 10000); }, {{"ram", "critical", 90.01f, std::nullopt}}},
      {"ram 0 of 0", [&] { return ram(0, 0); }, {}},
      {"swap at 95 %", [&] { return swap(95, 100); }, {{"swap", "critical", 95, std::nullopt}}},
      {"partition at 75 %", [&] { return disk("/", 75, 100); }, {}},
      {"partition at 80 %", [&] { return disk("/", 80, 100); }, {{"disk", "warning", 80, "/"}}},
      {"partition at exactly 90 %", [&] { return disk("/srv", 90, 100); }, {{"disk", "warning", 90, "/srv"}}},
      {"partition at 95 %", [&] { return disk("/Data", 95, 100); }, {{"disk", "critical", 95, "/Data"}}},
      {"overlay in any case", [&] { return disk("OverLay", 99, 100); }, {}},
      {"ceph in any case", [&] { return disk("CEPH", 99, 100); }, {}},
      {"a name that only contains overlay",
       [&] { return disk("overlay2", 99, 100); },
       {{"disk", "critical", 99, "overlay2"}}},
  };
  for (const Case& c : cases) {
    Run(c.check());
    auto raised = TakeAlerts();
    ASSERT_EQ(raised.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < raised.size(); ++i) {
      EXPECT_EQ(raised[i].measurement, c.expected[i].measurement) << c.name;
      EXPECT_EQ(raised[i].severity, c.expected[i].severity) << c.name;
      EXPECT_FLOAT_EQ(raised[i].value, c.expected[i].value) << c.name;
      EXPECT_EQ(raised[i].identifier, c.expected[i].identifier) << c.name;
    }
  }
}

TEST_F(MonitoringTest, BlockDeviceTemperaturesAgainstTheDeviceLimits) {
  struct Case {
    const char* name;
    std::optional<int> warning, critical;
    std::optional<std::int64_t> temperature;
    std::vector<Raised> expected;
  };
  // Readings and limits share one scale, while the alert carries the reading divided by 1000:
  // 61000 exceeds 60000 and is reported as 61. When both limits are exceeded, the critical alert
  // replaces the warning. An absent limit cannot be exceeded, and an absent reading raises
  // nothing.
  const std::vector<Case> cases = {
      {"above warning, no critical limit", 60000, std::nullopt, 61000, {{"block_device", "warning", 61, "sda"}}},
      {"above both limits: only critical", 60000, 60500, 61000, {{"block_device", "critical", 61, "sda"}}},
      {"at the warning limit", 60000, 70000, 60000, {}},
      {"no limits", std::nullopt, std::nullopt, 99000, {}},
      {"no temperature", 10, 20, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    AddBlockDevice("sda", c.warning, c.critical);
    Run(CheckBlockDeviceAdhoc(alerting_, Point(), Device("sda", c.temperature)));
    auto raised = TakeAlerts();
    ASSERT_EQ(raised.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < raised.size(); ++i) {
      EXPECT_EQ(raised[i].severity, c.expected[i].severity) << c.name;
      EXPECT_FLOAT_EQ(raised[i].value, c.expected[i].value) << c.name;
      EXPECT_EQ(raised[i].identifier, c.expected[i].identifier) << c.name;
    }
  }
}

// The test adds no nvme9 row, so there are no limits to compare with. Even a reading of 99000 then
// raises no alert, and a single warning is logged.
TEST_F(MonitoringTest, UnknownBlockDeviceOnlyWarns) {
  test::LogCapture log(logging::Level::Warn);
  Run(CheckBlockDeviceAdhoc(alerting_, Point(), Device("nvme9", 99000)));
  EXPECT_TRUE(TakeAlerts().empty());
  EXPECT_EQ(log.LinesContaining("level=WARN").size(), 1u);
  EXPECT_EQ(log.LinesContaining("msg=\"Failed to find block device\" error=").size(), 1u);
}

TEST_F(MonitoringTest, FailedPushKeepsTheStoredAlertAndIsLogged) {
  // Makes the token endpoint refuse the credentials, so the push fails before anything is sent.
  // The alert row must remain all the same, and the failure is reported in one INFO line.
  push_.SetState({}, true);
  test::LogCapture log(logging::Level::Info);
  DataPoint p = Point();
  p.RamUsed = 99;
  p.RamTotal = 100;
  Run(CheckRamAdhoc(alerting_, p));
  auto stored = Run(pool_->Query("select count(*) as n from alerts"));
  ASSERT_TRUE(stored);
  std::int64_t count = 0;
  ASSERT_TRUE((*stored)[0].Scan("n", count));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(log.LinesContaining("level=INFO").size(), 1u);
  EXPECT_EQ(log.LinesContaining("msg=\"Failed to send alert token endpoint refused the credentials: 400 invalid_grant")
                .size(),
            1u);
}

TEST_F(MonitoringTest, AnAlertWithoutPairedAppIsStoredAndLogsNoFailure) {
  // Undoes the pairing from SetUp. Having no receiver is not a failure, so nothing is logged and
  // neither the token nor the send endpoint is called.
  Sql("delete from pavilo_token");
  test::LogCapture log(logging::Level::Info);
  DataPoint p = Point();
  p.RamUsed = 99;
  p.RamTotal = 100;
  Run(CheckRamAdhoc(alerting_, p));
  EXPECT_EQ(db_.Scalar("select count(*) from alerts"), "1");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
  EXPECT_EQ(push_.TokenRequests() + push_.SendRequests(), 0);
}

class CpuAlertJobTest : public MonitoringTest {
 protected:
  // A server with `cores` stored cores and one data point per usage figure `age` ago.
  void AddLoad(const std::string& id, int cores, const std::vector<float>& usages,
               std::chrono::seconds age = std::chrono::seconds(0)) {
    if (id != server_.MachineId) AddServer(id);
    Sql("insert into cpus (server_id) values ('" + id + "')");
    for (int i = 0; i < cores; ++i) {
      // Taking max(id) attaches the core to the cpu row inserted just above, which matters when a
      // server gets load twice, as in the cleanup test.
      Sql("insert into cpu_cores (cpu_id, name) select max(id), 'core" + std::to_string(i) +
          "' from cpus where server_id = '" + id + "'");
    }
    DataPoint point;
    point.ServerId = id;
    // Cut to microseconds, the resolution in which PostgreSQL stores timestamps.
    point.Timestamp = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - age);
    std::vector<database::CpuDataPoint> cpus;
    for (std::size_t i = 0; i < usages.size(); ++i) cpus.push_back({usages[i], std::to_string(i), ""});
    std::vector<DiskDataPoint> disks;
    std::vector<BlockDeviceDataPoint> devices;
    ASSERT_TRUE(Run(database::InsertDataPoint(*pool_, point, cpus, disks, devices)));
  }

  // Runs the job once and reads the alerts back without deleting them. The map is keyed by server,
  // so of two alerts for one server just the last one read would remain.
  std::map<std::string, Raised> RunJob() {
    Run(background::CpuAlertJob{alerting_}.Run());
    auto result = Run(pool_->Query("select server_id, severity, value, measurement from alerts"));
    EXPECT_TRUE(result);
    std::map<std::string, Raised> raised;
    for (const auto& row : *result) {
      std::string id;
      Raised r;
      EXPECT_TRUE(row.Scan("server_id", id));
      EXPECT_TRUE(row.Scan("severity", r.severity));
      EXPECT_TRUE(row.Scan("value", r.value));
      EXPECT_TRUE(row.Scan("measurement", r.measurement));
      raised[id] = r;
    }
    return raised;
  }
};

// Usage figures are averaged, not added: the two readings of 150 for "exact" average 150, which
// over 2 cores is 75 and not above the limit. Their sum would give 150 per core and raise an
// alert.
TEST_F(CpuAlertJobTest, DailyLoadPerCoreAboveSeventyFive) {
  AddLoad("m-1", 1, {80});                                // 80: warning
  AddLoad("exact", 2, {150, 150});                        // 150 / 2 cores = exactly 75: nothing
  AddLoad("hot", 1, {95});                                // critical
  AddLoad("shared", 4, {80});                             // 80 / 4 cores = 20: nothing
  AddLoad("yesterday", 1, {99}, std::chrono::hours(25));  // outside the day
  auto raised = RunJob();
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised["m-1"].severity, "warning");
  EXPECT_FLOAT_EQ(raised["m-1"].value, 80);
  EXPECT_EQ(raised["m-1"].measurement, "cpu");
  EXPECT_EQ(raised["hot"].severity, "critical");
  EXPECT_FLOAT_EQ(raised["hot"].value, 95);
  EXPECT_EQ(push_.WaitForMessages(2).size(), 2u);
}

TEST_F(CpuAlertJobTest, CleanupRemovesDataPointsOlderThan28DaysAndExpiredPairingsButKeepsAlertsAndApps) {
  Sql("insert into pavilo_token (token, expires_at) values ('abandoned-pairing', now() - interval '1 minute'), "
      "('open-pairing', now() + interval '5 minutes')");
  // One second past 28 days is enough for the first point, as it can only grow older. The second
  // keeps a minute in hand, because its age also grows while the test runs and must not reach the
  // limit before the job looks at it.
  AddLoad("m-1", 1, {10}, std::chrono::hours(24 * 28) + std::chrono::seconds(1));
  AddLoad("m-1", 1, {10}, std::chrono::hours(24 * 28) - std::chrono::minutes(1));
  DataPoint p = Point();
  p.RamUsed = 99;
  p.RamTotal = 100;
  Run(CheckRamAdhoc(alerting_, p));
  Run(background::CleanupJob{pool_}.Run());
  auto counts = Run(
      pool_->Query("select (select count(*) from data_point) as points, (select count(*) from cpu_data_point) as cpus, "
                   "(select count(*) from alerts) as alerts"));
  ASSERT_TRUE(counts);
  std::int64_t points = 0, cpus = 0, alerts = 0;
  ASSERT_TRUE((*counts)[0].Scan("points", points));
  ASSERT_TRUE((*counts)[0].Scan("cpus", cpus));
  ASSERT_TRUE((*counts)[0].Scan("alerts", alerts));
  // Each point was stored with one usage figure, so a count of one in both tables shows that the
  // figure was removed together with its point.
  EXPECT_EQ(points, 1);
  EXPECT_EQ(cpus, 1);
  EXPECT_EQ(alerts, 1);
  // The expired pairing is gone and the one open for another five minutes stays. The paired phone
  // also stays, having been stored without an expiry time.
  EXPECT_EQ(db_.Scalar("select string_agg(token, ',' order by token) from pavilo_token"), "open-pairing,phone");
}

}  // namespace
}  // namespace orlane::monitoring
