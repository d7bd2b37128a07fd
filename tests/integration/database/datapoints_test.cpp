#include "database/datapoints.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace orlane::database {
namespace {

class DataPointsTest : public StoreTest {
 protected:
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
  server.Uptime = 99;
  EXPECT_EQ(Run(GetLatestDataPoint(*pool_, server)).error().Message(), "no rows in result set");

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

TEST(DataPointJsonTest, TemperatureIsLeftOutWhenAbsent) {
  BlockDeviceDataPoint d{"sda", std::nullopt, 5, 6, "x"};
  EXPECT_EQ(util::ToJson(d), "{\"device\":\"sda\",\"powerOnTime\":5,\"powerCycleCount\":6}\n");
  d.Temperature = 41000;
  EXPECT_EQ(util::ToJson(d), "{\"device\":\"sda\",\"temperature\":41000,\"powerOnTime\":5,\"powerCycleCount\":6}\n");
}

}  // namespace
}  // namespace orlane::database
