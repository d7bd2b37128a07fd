// Two instances of the real program on one database: the scheduled jobs run once per period
// between them, the survivor takes them on when one is killed, and the app pairing completes
// whichever instance the browser and the app reach.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/api_server_test.h"
#include "support/event_stream_client.h"

namespace orlane {
namespace {

using test::ServerProcess;

constexpr const char* kAddressStart = "https://127.0.0.1/api/pavilo/login?token=";

class SeveralInstancesE2E : public test::ApiServerTest {
 protected:
  void SetUp() override {}

  // Both instances, with the system information refresh and the processor alert job every second.
  void StartInstances() {
    auto env = test::ServerEnvironment(db_, idp_, relay_);
    env["SYSINFO_REFRESH_INTERVAL"] = "1";
    env["CPU_ALERT_INTERVAL"] = "1";
    for (auto& instance : instances_) instance = std::make_unique<ServerProcess>(env);
  }

  // The periods for which `instance` logged a run of `job`.
  static std::vector<long long> Periods(const ServerProcess& instance, const std::string& job) {
    static const std::regex run("msg=\"Running scheduled job\" job=([a-z-]+) period=(-?[0-9]+)");
    std::vector<long long> periods;
    for (const std::string& line : instance.Logs()) {
      std::smatch m;
      if (std::regex_search(line, m, run) && m[1] == job) periods.push_back(std::stoll(m[2]));
    }
    return periods;
  }
  std::vector<long long> AllPeriods(const std::string& job) const {
    std::vector<long long> all;
    for (const auto& instance : instances_) {
      auto periods = Periods(*instance, job);
      all.insert(all.end(), periods.begin(), periods.end());
    }
    std::sort(all.begin(), all.end());
    return all;
  }

  std::unique_ptr<ServerProcess> instances_[2];
};

TEST_F(SeveralInstancesE2E, EachPeriodRunsOnceBetweenThemAndTheSurvivorTakesOver) {
  StartInstances();
  testing::SimulatedFleet fleet(FleetOptions(1));
  InsertAgent(fleet.Agent(0));

  ASSERT_TRUE(Eventually([&] { return AllPeriods("refresh-sysinfo").size() >= 6; }))
      << ::testing::PrintToString(AllPeriods("refresh-sysinfo"));
  // The start-up package run included: no period of any job ran twice, on one instance or on both.
  for (const char* job : {"refresh-sysinfo", "cpu-alert", "refresh-packages"}) {
    auto periods = AllPeriods(job);
    EXPECT_EQ(std::adjacent_find(periods.begin(), periods.end()), periods.end())
        << job << ": " << ::testing::PrintToString(periods);
  }

  // The instance that ran the latest refresh dies; every later period runs on the other.
  const long long latest = AllPeriods("refresh-sysinfo").back();
  const int victim = Periods(*instances_[0], "refresh-sysinfo").back() == latest ? 0 : 1;
  ServerProcess& survivor = *instances_[1 - victim];
  instances_[victim]->Kill();
  const long long last_of_victim = Periods(*instances_[victim], "refresh-sysinfo").back();
  const std::string data_points = Scalar("select count(*) from data_point");
  auto after = [&] {
    std::vector<long long> later;
    for (long long p : Periods(survivor, "refresh-sysinfo")) {
      if (p > last_of_victim) later.push_back(p);
    }
    return later;
  };
  ASSERT_TRUE(Eventually([&] { return after().size() >= 3; })) << ::testing::PrintToString(after());
  auto taken = after();
  EXPECT_LE(taken.front(), last_of_victim + 2) << "handed on within a period";
  for (std::size_t i = 1; i < taken.size(); ++i) EXPECT_EQ(taken[i], taken[i - 1] + 1) << "no period left out";
  EXPECT_TRUE(Eventually([&] { return std::stoi(Scalar("select count(*) from data_point")) > std::stoi(data_points); }))
      << "the survivor's runs refresh the server";
}

TEST_F(SeveralInstancesE2E, APairingCompletesWhicheverInstanceTheBrowserAndTheAppReach) {
  StartInstances();
  const std::vector<std::pair<std::string, std::string>> headers{{"Authorization", Bearer()}};
  for (int browser : {0, 1}) {
    ServerProcess& app = *instances_[1 - browser];
    test::EventStreamClient stream(instances_[browser]->Url("/api/streaming/pavilo/login"), headers);
    ASSERT_EQ(stream.Status(), 200);
    auto address = stream.NextEvent();
    ASSERT_TRUE(address && address->starts_with(kAddressStart)) << address.value_or("(no event)");
    const std::string token = address->substr(std::string(kAddressStart).size());
    const std::string device = "phone " + std::to_string(browser);
    const std::string app_token = "app-token-0123456789abcdef0123456789-" + std::to_string(browser);

    auto activated = test::SendHttp("POST", app.Url("/api/pavilo/login?token=" + token), {},
                                    R"({"token":")" + app_token + R"(","deviceName":")" + device + "\"}");
    EXPECT_EQ(activated.status, 204) << activated.body;
    EXPECT_EQ(stream.NextEvent(), std::optional<std::string>(device));
    EXPECT_EQ(stream.NextEvent(), std::nullopt);
    EXPECT_TRUE(stream.Ended());
    for (const auto& instance : instances_) {
      EXPECT_EQ(test::SendHttp("GET", instance->Url("/api/management/server"), {{"Authorization", app_token}}).status,
                200);
    }
  }
}

}  // namespace
}  // namespace orlane
