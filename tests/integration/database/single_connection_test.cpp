// Every store operation on a pool of one connection. An operation that holds a connection
// (a transaction) and asks the pool for a second one waits forever there: the bounded run
// below turns that into a failure instead of a hanging test.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/alerts.h"
#include "database/datapoints.h"
#include "database/firewall.h"
#include "database/log.h"
#include "database/packages.h"
#include "database/pavilo.h"
#include "database/relay.h"
#include "store_fixture.h"

namespace orlane::database {
namespace {

namespace asio = boost::asio;

// Drops the value and keeps only success or the error, so that reads and writes can share one step
// type in the table below.
template <class T>
util::Status StatusOf(const util::Result<T>& result) {
  if (!result) return result.error();
  return {};
}

class SingleConnectionTest : public StoreTest {
 protected:
  // The base set-up has to run first, because the new pool connects to the database it prepares.
  // Both pools see the same rows.
  void SetUp() override {
    StoreTest::SetUp();
    auto one = pg::Pool::Create(io_.get_executor(), pg::PoolOptions{db_.ConnectionString(), 1});
    ASSERT_TRUE(one) << one.error().Message();
    one_ = *one;
  }

  // Runs work on the event loop for at most `limit`. When it has not finished by then (it
  // waits for a second connection), fails the test, closes the pool, which ends the wait, and
  // returns nullopt.
  std::optional<util::Status> RunBounded(const std::string& name, asio::awaitable<util::Status> work,
                                         std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::optional<util::Status> result;
    auto keep = [](asio::awaitable<util::Status> w, std::optional<util::Status>& out) -> asio::awaitable<void> {
      out.emplace(co_await std::move(w));
    };
    asio::co_spawn(io_, keep(std::move(work), result), asio::detached);
    if (!RunUntil([&] { return result.has_value(); }, limit)) {
      ADD_FAILURE() << name << " did not finish on a pool of one connection: it holds one and waits for another";
      one_->Close();
      RunUntil([&] { return result.has_value(); }, std::chrono::seconds(5));
      return std::nullopt;
    }
    return result;
  }

  // Closed by RunBounded when an operation gets stuck and not opened again, so no further step can
  // use it in that test.
  std::shared_ptr<pg::Pool> one_;
};

TEST_F(SingleConnectionTest, EveryStoreOperationNeedsOnlyOneConnectionAtATime) {
  Server server = AddServer("m1");
  Server other = AddServer("m2");
  Inventory inventory;
  inventory.OperatingSystems.push_back(OperatingSystem{0, "12", "Debian", ""});
  Package vim;
  vim.Name = "vim";
  vim.MostRecentVersion = "2";
  vim.HasUpdate = true;
  vim.IsInstalled = true;
  GlobalFirewallRule ssh{0, "22", "any", "allow", "tcp"};
  FirewallRule web;
  web.To = "80";
  web.From = "any";
  web.Action = "allow";
  web.Protocol = "tcp";
  DataPoint point;
  point.ServerId = "m1";
  point.Timestamp = std::chrono::system_clock::now();
  std::vector<CpuDataPoint> cpus;
  std::vector<DiskDataPoint> disks;
  std::vector<BlockDeviceDataPoint> devices;
  AlertEntry alert;
  alert.Timestamp = std::chrono::system_clock::now();
  alert.Measurement = "ram";
  alert.ServerId = "m1";
  alert.Severity = "warning";
  std::string handed_out;

  std::vector<Package> packages{vim};
  std::vector<GlobalFirewallRule> globals{ssh};
  std::vector<FirewallRule> rules{web};
  const std::vector<std::int64_t> none;
  Server fresh;
  fresh.MachineId = "m3";
  fresh.CommunicationHost = "m3.example";
  fresh.CommunicationToken = "token-m3";

  pg::Pool& db = *one_;
  using Done = asio::awaitable<util::Status>;
  // In an order in which each step finds what it needs; each must succeed.
  const std::vector<std::pair<std::string, std::function<Done()>>> steps = {
      {"InsertServer", [&]() -> Done { co_return co_await InsertServer(db, fresh); }},
      {"UpdateSystemInfo", [&]() -> Done { co_return co_await UpdateSystemInfo(db, "m3", "m3", 1, 1); }},
      {"SetOnline", [&]() -> Done { co_return co_await SetOnline(db, "m1", true); }},
      {"SetAutoUpdate", [&]() -> Done { co_return co_await SetAutoUpdate(db, "m1", false); }},
      {"SetPackageStatus",
       [&]() -> Done { co_return co_await SetPackageStatus(db, server, PackageStatusNothingStarted, db.Instance()); }},
      {"UpdateServerSettings", [&]() -> Done { co_return co_await UpdateServerSettings(db, "m1", "web", 1, 2.5f); }},
      {"SetRelayIds", [&]() -> Done { co_return co_await SetRelayIds(db, "m1", 1, 2); }},
      {"ReplaceInventory", [&]() -> Done { co_return co_await ReplaceInventory(db, "m1", inventory); }},
      {"ReplacePackages", [&]() -> Done { co_return StatusOf(co_await ReplacePackages(db, server, packages)); }},
      {"InsertDataPoint", [&]() -> Done { co_return co_await InsertDataPoint(db, point, cpus, disks, devices); }},
      {"InsertAlert", [&]() -> Done { co_return co_await InsertAlert(db, alert); }},
      {"Log",
       [&]() -> Done {
         co_await Log(db, server, std::chrono::system_clock::now(), "line");
         co_return util::Status();
       }},
      {"UpdateGlobalRules", [&]() -> Done { co_return co_await UpdateGlobalRules(db, globals, none); }},
      {"EnableFirewallSync", [&]() -> Done { co_return co_await EnableFirewallSync(db, "m2"); }},
      {"UpdateFirewallData", [&]() -> Done { co_return co_await UpdateFirewallData(db, other, true, none, rules); }},
      {"DisableFirewallSync", [&]() -> Done { co_return co_await DisableFirewallSync(db, other); }},
      {"CopyGlobalRulesToServer", [&]() -> Done { co_return co_await CopyGlobalRulesToServer(db, "m1"); }},
      {"CreatePaviloToken",
       [&]() -> Done {
         auto token = co_await CreatePaviloToken(db, std::chrono::seconds(600));
         if (token) handed_out = *token;
         co_return StatusOf(token);
       }},
      {"UpdatePaviloToken", [&]() -> Done { co_return co_await UpdatePaviloToken(db, handed_out, "app", "phone"); }},
      {"CheckPairedPaviloToken",
       [&]() -> Done {
         if (!co_await CheckPairedPaviloToken(db, "app")) co_return util::Error("not paired");
         if (co_await CheckPendingPaviloToken(db, "app")) co_return util::Error("still pending");
         co_return util::Status();
       }},
      {"GetActiveTokens", [&]() -> Done { co_return StatusOf(co_await GetActiveTokens(db)); }},
      {"DeletePendingPaviloToken", [&]() -> Done { co_return co_await DeletePendingPaviloToken(db, "app"); }},
      {"DeleteExpiredPaviloTokens", [&]() -> Done { co_return StatusOf(co_await DeleteExpiredPaviloTokens(db)); }},
      {"GetServer", [&]() -> Done { co_return StatusOf(co_await GetServer(db, "m1")); }},
      {"GetAllServers", [&]() -> Done { co_return StatusOf(co_await GetAllServers(db, false)); }},
      {"GetAllServers with statistics", [&]() -> Done { co_return StatusOf(co_await GetAllServers(db, true)); }},
      {"GetFullServer", [&]() -> Done { co_return StatusOf(co_await GetFullServer(db, "m1")); }},
      {"GetBlockDeviceByName",
       [&]() -> Done {
         auto device = co_await GetBlockDeviceByName(db, "m1", "sda");
         co_return device || device.error().Message() == "no rows in result set" ? util::Status() : device.error();
       }},
      {"GetPartitions", [&]() -> Done { co_return StatusOf(co_await GetPartitions(db, "m1")); }},
      {"GetBlockDevices", [&]() -> Done { co_return StatusOf(co_await GetBlockDevices(db, "m1")); }},
      {"GetOnlineSyncingServers", [&]() -> Done { co_return StatusOf(co_await GetOnlineSyncingServers(db)); }},
      {"GetOnlineServersWithStatus",
       [&]() -> Done { co_return StatusOf(co_await GetOnlineServersWithStatus(db, PackageStatusNothingStarted)); }},
      {"GetServersByRelay", [&]() -> Done { co_return StatusOf(co_await GetServersByRelay(db, 1, 2)); }},
      {"GetRelayedServers", [&]() -> Done { co_return StatusOf(co_await GetRelayedServers(db)); }},
      {"GetAvailablePackages",
       [&]() -> Done { co_return StatusOf(co_await GetAvailablePackages(db, server, "vi", 10)); }},
      {"GetInstalledPackages", [&]() -> Done { co_return StatusOf(co_await GetInstalledPackages(db, server)); }},
      {"GetPackagesWithUpdates", [&]() -> Done { co_return StatusOf(co_await GetPackagesWithUpdates(db, "m1")); }},
      {"GetFirewallRules", [&]() -> Done { co_return StatusOf(co_await GetFirewallRules(db, "m2")); }},
      {"GetGlobalRules", [&]() -> Done { co_return StatusOf(co_await GetGlobalRules(db)); }},
      {"GetLogs", [&]() -> Done { co_return StatusOf(co_await GetLogs(db, server, "%", 0, 10)); }},
      {"GetAlerts", [&]() -> Done { co_return StatusOf(co_await GetAlerts(db, "m1", "ram", std::nullopt)); }},
      {"GetCpuDataPoints", [&]() -> Done { co_return StatusOf(co_await GetCpuDataPoints(db, server)); }},
      {"GetDiskDataPoints", [&]() -> Done { co_return StatusOf(co_await GetDiskDataPoints(db, server)); }},
      {"GetBlockDeviceDataPoints",
       [&]() -> Done { co_return StatusOf(co_await GetBlockDeviceDataPoints(db, server)); }},
      {"GetMemoryDataPoints", [&]() -> Done { co_return StatusOf(co_await GetMemoryDataPoints(db, server)); }},
      {"GetLatestDataPoint",
       [&]() -> Done {
         auto latest = co_await GetLatestDataPoint(db, server);
         co_return latest || latest.error().Message() == "no rows in result set" ? util::Status() : latest.error();
       }},
      {"GetHighCpuAverages", [&]() -> Done { co_return StatusOf(co_await GetHighCpuAverages(db)); }},
      {"GetPackageStats", [&]() -> Done { co_return StatusOf(co_await GetPackageStats(db, "m1")); }},
      {"DeleteOldDataPoints", [&]() -> Done { co_return co_await DeleteOldDataPoints(db); }},
      {"ClearLogs", [&]() -> Done { co_return co_await ClearLogs(db, "m1"); }},
      {"DeleteServer", [&]() -> Done { co_return co_await DeleteServer(db, "m3"); }},
  };
  for (const auto& [name, step] : steps) {
    std::optional<util::Status> status = RunBounded(name, step());
    if (!status) return;  // the pool is closed now
    EXPECT_TRUE(*status) << name << ": " << status->error().Message();
  }
}

}  // namespace
}  // namespace orlane::database
