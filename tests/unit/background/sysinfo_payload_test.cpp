/*
 * Tests the way of an agent's system report: JSON text is parsed into SystemInformation, and its
 * parts are then converted into database records. Parsing is lenient about key case, unknown
 * members and absent values, but strict about types and ranges. The conversions take the ids, and
 * for data points the server's time, from the caller.
 */
#include "background/sysinfo_payload.h"

#include <gtest/gtest.h>

#include <chrono>

#include "util/time.h"

namespace orlane::background::sysinfo {
namespace {

TEST(SysinfoPayloadTest, ReadsTheAgentAnswer) {
  // Keys in another case, an unknown member, a device value without temperature, absent lists.
  const std::string answer = R"json({"MACHINEID":"m1","hostname":"web-1","ram":17179869184,"uptime":42,"extra":[1],
    "cpu":{"vendor":"AuthenticAMD","coreCount":2,"cores":[{"clockSpeed":3400.5,"id":"cpu0"}]},
    "os":{"name":"Debian GNU/Linux","version":"12 (bookworm)"},
    "interfaces":[{"name":"eth0","mac":"52:54:00:00:00:01","addresses":["10.0.0.5","2001:db8::5"]}],
    "blockDevices":[{"name":"vda","capacity":1000,"family":null}],
    "dataPoint":{"timestamp":"2026-03-01T10:00:00.5+01:00","serverId":"ignored","ramUsed":5,"ramTotal":10,
      "cpuTemperature":41.5,"blockDevices":[{"device":"vda","powerOnTime":7}]}})json";
  auto info = util::ParseJson<SystemInformation>(answer);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->MachineId, "m1");
  // 16 GiB in bytes, which does not fit into 32 bits.
  EXPECT_EQ(info->Ram, 17179869184u);
  EXPECT_EQ(info->Cpu.Cores.at(0).ClockSpeed, 3400.5);
  EXPECT_TRUE(info->Partitions.empty());
  ASSERT_EQ(info->BlockDevices.size(), 1u);
  // A null member and an absent one, like the temperature below, both read as an empty optional.
  EXPECT_FALSE(info->BlockDevices[0].Family);
  EXPECT_FALSE(info->DataPoint.BlockDevices.at(0).Temperature);
  // The offset is applied and the fraction kept: 10:00:00.5 at +01:00 is 09:00:00.5 in UTC.
  EXPECT_EQ(util::FormatRfc3339(info->DataPoint.Timestamp), "2026-03-01T09:00:00.5Z");

  // What the writer produces reads back the same.
  auto again = util::ParseJson<SystemInformation>(util::ToJson(*info));
  ASSERT_TRUE(again) << again.error().Message();
  // Comparing the JSON texts covers every member that the writer emits without needing an equality
  // operator on the structs.
  EXPECT_EQ(util::ToJson(*again), util::ToJson(*info));
}

// Each text is valid JSON and fails only on the member's type: a string for a number, a negative
// value for an unsigned member, and 5000000000, which is beyond the 32-bit limit of 4294967295.
TEST(SysinfoPayloadTest, RejectsWrongTypes) {
  EXPECT_FALSE(util::ParseJson<SystemInformation>(R"({"ram":"lots"})"));
  EXPECT_FALSE(util::ParseJson<SystemInformation>(R"({"ram":-1})"));
  EXPECT_FALSE(util::ParseJson<SystemInformation>(R"({"blockDevices":[{"rotationPerMinute":5000000000}]})"));
}

TEST(SysinfoPayloadTest, ConvertsIntoStoredRecords) {
  Interface iface{{"10.0.0.5", "2001:db8::5", "fe80::1%eth0", "not an address"}, "52:54:00:00:00:01", "eth0"};
  std::vector<database::Address> addresses = GetAddresses(iface, 7);
  ASSERT_EQ(addresses.size(), 4u);
  // Text that is no address is still stored, marked as not IPv6, so the records match the input
  // one to one. A zone suffix like "%eth0" does not stop an address from counting as IPv6.
  const bool expected_v6[] = {false, true, true, false};
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_EQ(addresses[i].Address, iface.Addresses[i]);
    EXPECT_EQ(addresses[i].IsV6, expected_v6[i]) << addresses[i].Address;
    EXPECT_EQ(addresses[i].InterfaceId, 7);
  }
  EXPECT_EQ(ToDbInterface(iface, "stored-id").ServerId, "stored-id");

  DataPoint point;
  // The id sent by the agent must lose against the "m1" passed in, so a report is filed under the
  // server the caller names.
  point.ServerId = "from-agent";
  point.RamUsed = 3;
  const util::TimePoint now = std::chrono::system_clock::now();
  point.Timestamp = now - std::chrono::minutes(1);
  database::DataPoint stored = ToDbDataPoint(point, "uuid-1", "m1", now);
  EXPECT_EQ(stored.Id, "uuid-1");
  EXPECT_EQ(stored.ServerId, "m1");
  EXPECT_EQ(stored.RamUsed, 3u);
  EXPECT_EQ(ToDbCpuCore(CpuCore{2400, "cpu3"}, 9).Name, "cpu3");
}

// The agent's time is kept up to a day off the server's; further off (or absent), the server's.
TEST(SysinfoPayloadTest, StoresTheServersTimeForAClockMoreThanADayOff) {
  using std::chrono::hours;
  // Taken once and passed to each conversion, which makes the limit exact: 24 hours off in either
  // direction is kept, 25 hours is replaced by `now`. A default TimePoint is the epoch and stands
  // for a missing timestamp; it is more than a day off, so it also ends as `now`.
  const util::TimePoint now = std::chrono::system_clock::now();
  const struct {
    util::TimePoint agent;
    util::TimePoint stored;
  } cases[] = {{now - hours(24), now - hours(24)},
               {now + hours(24), now + hours(24)},
               {now + hours(25), now},
               {now - hours(25), now},
               {now + hours(24 * 365 * 30), now},
               {util::TimePoint{}, now}};
  for (const auto& c : cases) {
    DataPoint point;
    point.Timestamp = c.agent;
    EXPECT_EQ(ToDbDataPoint(point, "uuid-1", "m1", now).Timestamp, c.stored) << util::FormatRfc3339(c.agent);
  }
}

}  // namespace
}  // namespace orlane::background::sysinfo
