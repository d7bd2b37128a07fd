#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "database/migrate.h"
#include "database/packages.h"
#include "database/partition_lock.h"
#include "database/pg/unstorable_text.h"
#include "store_fixture.h"
#include "support/log_capture.h"
#include "util/json.h"

namespace orlane::database {
namespace {

using ServersTest = StoreTest;

TEST_F(ServersTest, EnrolmentRowIsCompletedByTheFirstRefresh) {
  Server s;
  s.MachineId = "m1";
  s.CommunicationHost = "h";
  s.CommunicationToken = "t";
  ASSERT_TRUE(Run(InsertServer(*pool_, s)));
  AddServer("complete", {.hostname = "alpha"});
  // Hostname, ram, uptime and the online flag are still null: they read as empty values, and
  // the row is listed beside complete ones.
  auto enrolled = Run(GetServer(*pool_, "m1"));
  ASSERT_TRUE(enrolled && *enrolled) << (enrolled ? "missing" : enrolled.error().Message());
  EXPECT_EQ((*enrolled)->Hostname, "");
  EXPECT_EQ((*enrolled)->Ram, 0u);
  EXPECT_EQ((*enrolled)->Uptime, 0u);
  EXPECT_FALSE((*enrolled)->IsOnline);
  auto listed = Run(GetAllServers(*pool_, false));
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].MachineId, "complete");  // nulls sort last
  EXPECT_EQ((*listed)[1].MachineId, "m1");
  // Any other missing value still fails the read.
  Sql("update servers set status = null where machine_id = 'complete'");
  EXPECT_FALSE(Run(GetAllServers(*pool_, false)));
  Sql("update servers set status = 0 where machine_id = 'complete'");

  ASSERT_TRUE(Run(UpdateSystemInfo(*pool_, "m1", "web", 2048, 5)));
  ASSERT_TRUE(Run(SetOnline(*pool_, "m1", false)));
  auto loaded = Run(GetServer(*pool_, "m1"));
  ASSERT_TRUE(loaded && *loaded);
  const Server& server = **loaded;
  EXPECT_TRUE(server.AutoUpdate);
  EXPECT_EQ(server.Status, PackageStatusNothingStarted);
  EXPECT_EQ(server.ServerName, "");
  EXPECT_EQ(server.Ram, 2048u);
  EXPECT_FALSE(server.RelayClientId);

  EXPECT_TRUE(*Run(GetServer(*pool_, "nobody")) == std::nullopt);
  // A second enrolment with the same host or token is refused.
  s.MachineId = "m2";
  EXPECT_FALSE(Run(InsertServer(*pool_, s)));
}

TEST_F(ServersTest, ListsWithAndWithoutStatistics) {
  AddServer("b", {.hostname = "beta"});
  AddServer("a", {.hostname = "alpha"});
  AddServer("c", {.hostname = "alpha"});
  Server with_packages = **Run(GetServer(*pool_, "b"));
  std::vector<Package> packages(4);
  const bool flags[4][3] = {{true, false, true}, {true, true, false}, {false, false, false}, {false, false, true}};
  for (int i = 0; i < 4; ++i) {
    packages[i].Name = "p" + std::to_string(i);
    packages[i].MostRecentVersion = "1";
    packages[i].IsInstalled = flags[i][0];
    packages[i].IsAutoInstalled = flags[i][1];
    packages[i].HasUpdate = flags[i][2];
  }
  ASSERT_TRUE(Run(ReplacePackages(*pool_, with_packages, packages)));

  auto plain = Run(GetAllServers(*pool_, false));
  ASSERT_TRUE(plain) << plain.error().Message();
  ASSERT_EQ(plain->size(), 3u);
  EXPECT_EQ((*plain)[0].Hostname, "alpha");
  EXPECT_EQ((*plain)[1].Hostname, "alpha");
  EXPECT_EQ((*plain)[2].MachineId, "b");

  auto stats = Run(GetAllServers(*pool_, true));
  ASSERT_TRUE(stats) << stats.error().Message();
  ASSERT_EQ(stats->size(), 1u);
  EXPECT_EQ((*stats)[0].MachineId, "b");
  ASSERT_TRUE((*stats)[0].PackageStats);
  EXPECT_EQ(util::ToJson(*(*stats)[0].PackageStats),
            "{\"updateCount\":2,\"installedCount\":1,\"autoInstalledCount\":1,\"availableCount\":1}\n");
}

TEST_F(ServersTest, ListedServerJsonHasNoDetailsTokenOrRelayIds) {
  AddServer("m1", {.hostname = "web<1>"});
  ASSERT_TRUE(Run(SetRelayIds(*pool_, "m1", 4, 3)));
  ASSERT_TRUE(Run(UpdateServerSettings(*pool_, "m1", "", 0, 4.2f)));
  auto listed = Run(GetAllServers(*pool_, false));
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].RelayClientId, 3);
  EXPECT_EQ(util::ToJson((*listed)[0]),
            "{\"machineId\":\"m1\",\"hoster\":\"hoster\",\"communicationHost\":\"m1.example\","
            "\"communicationPort\":4242,\"hostname\":\"web\\u003c1\\u003e\",\"ram\":1024,\"uptime\":60,\"status\":0,"
            "\"lastReported\":0,\"firewallEnabled\":false,\"syncFirewall\":false,\"cost\":4.2,\"billingPeriod\":0,"
            "\"serverName\":\"\",\"isOnline\":true,\"autoUpdate\":true}\n");
}

TEST_F(ServersTest, FullServerCollectsTheInventory) {
  Server s = AddServer("m1");
  Inventory inventory;
  Interface eth;
  eth.Name = "eth0";
  eth.Mac = "aa";
  for (auto [address, v6] : {std::pair{"10.0.0.10", false}, {"fe80::1", true}, {"10.0.0.2", false}}) {
    Address a;
    a.Address = address;
    a.IsV6 = v6;
    eth.Addresses.push_back(a);
  }
  Interface bare;
  bare.Name = "dummy";
  inventory.Interfaces = {eth, bare};
  inventory.OperatingSystems.push_back(OperatingSystem{0, "12", "Debian", ""});
  Cpu cpu;
  cpu.Vendor = "v";
  cpu.CoreCount = 2;
  cpu.Cores = {CpuCore{0, 2400.5, "core0", 0}, CpuCore{0, 2400, "core1", 0}};
  Cpu coreless;
  coreless.Vendor = "empty";
  inventory.Cpus = {cpu, coreless};
  inventory.Partitions.push_back(Partition{0, "/dev/sda1", 100, "ext4", "/", ""});
  BlockDevice disk;
  disk.Name = "sda";
  disk.Capacity = 1000;
  BlockDevice empty;
  empty.Name = "sr0";
  empty.Capacity = 0;
  inventory.BlockDevices = {disk, empty};
  ASSERT_TRUE(Run(ReplaceInventory(*pool_, "m1", inventory)));
  EXPECT_GT(inventory.Cpus[0].Cores[1].Id, 0);
  EXPECT_EQ(inventory.Interfaces[0].Addresses[0].InterfaceId, inventory.Interfaces[0].Id);

  Sql("insert into data_point (id, \"timestamp\", server_id) values ('d1', now(), 'm1'), ('d2', now(), 'm1');"
      "insert into block_device_data_point (device, power_on_time, power_cycle_count, data_point_id, \"timestamp\") "
      "values ('sda', 10, 7, 'd1', now()), ('sda', 12, 5, 'd2', now()), ('sr0', 1, 1, 'd1', now());");

  auto full = Run(GetFullServer(*pool_, "m1"));
  ASSERT_TRUE(full) << full.error().Message();
  std::string json = util::ToJson(*full);
  EXPECT_NE(
      json.find("\"cpus\":[{\"vendor\":\"v\",\"model\":\"\",\"architecture\":\"\",\"coreCount\":2,"
                "\"cores\":[{\"clockSpeed\":2400.5,\"name\":\"core0\"},{\"clockSpeed\":2400,\"name\":\"core1\"}]}]"),
      std::string::npos)
      << json;
  EXPECT_NE(json.find("\"interfaces\":[{\"addresses\":[{\"address\":\"10.0.0.2\",\"isV6\":false},"
                      "{\"address\":\"10.0.0.10\",\"isV6\":false},{\"address\":\"fe80::1\",\"isV6\":true}],"
                      "\"mac\":\"aa\",\"name\":\"eth0\"}]"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"blockDevices\":[{\"name\":\"sda\",\"family\":null,\"serialNumber\":null,\"model\":null,"
                      "\"smartStatus\":null,\"rotationPerMinute\":null,\"capacity\":1000,\"driveType\":null,"
                      "\"warningTemperature\":null,\"criticalTemperature\":null,\"powerOnTime\":12,"
                      "\"powerCycleCount\":7}]"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"operatingSystem\":{\"version\":\"12\",\"name\":\"Debian\"}"), std::string::npos);
  EXPECT_NE(json.find("\"packageStats\":{\"updateCount\":0,"), std::string::npos);

  // A second refresh replaces the inventory rather than adding to it.
  ASSERT_TRUE(Run(ReplaceInventory(*pool_, "m1", inventory)));
  EXPECT_EQ(Run(GetServerCpu(*pool_, s))->size(), 1u);
}

// GetFullServer needs the machine, exactly one operating system and addresses that parse. Each
// case breaks one of these and pins the exact error text.
TEST_F(ServersTest, FullServerFailures) {
  AddServer("no-os");
  AddServer("two-os");
  AddServer("bad-address");
  // The machine bad-address gets an operating system so that it fails on its address and not
  // earlier as no-os does. The interface id 50 is fixed so that the address row can refer to it.
  // The insert accepts the bad text; only the read, which needs it as inet, fails.
  Sql("insert into operating_systems (name, version, server_id) values ('a', '1', 'two-os'), ('b', '2', 'two-os'),"
      " ('a', '1', 'bad-address');"
      "insert into interfaces (id, mac, name, server_id) values (50, 'm', 'eth0', 'bad-address');"
      "insert into addresses (address, is_v6, interface_id) values ('not an address', false, 50);");
  struct Case {
    const char* machine;
    const char* error;
  } cases[] = {
      {"missing", "no rows in result set"},
      {"no-os", "no rows in result set"},
      {"two-os", "expected one row, got 2"},
      {"bad-address", "ERROR: invalid input syntax for type inet: \"not an address\" (SQLSTATE 22P02)"},
  };
  for (const Case& c : cases) {
    auto full = Run(GetFullServer(*pool_, c.machine));
    ASSERT_FALSE(full) << c.machine;
    EXPECT_EQ(full.error().Message(), c.error) << c.machine;
  }
}

// The callers of SetOnline go on whatever it answers, so its failures are logged where they happen.
TEST_F(ServersTest, AFailedOnlineStateWriteIsLogged) {
  AddServer("m1");
  test::LogCapture log(logging::Level::Error);
  pool_->Close();
  EXPECT_FALSE(Run(SetOnline(*pool_, "m1", false)));
  const std::vector<std::string> lines = log.LinesContaining("msg=\"Failed to store the online state\"");
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.Lines());
  EXPECT_NE(lines[0].find("machineId=m1"), std::string::npos) << lines[0];
}

// Sets the three machines apart by state. Machine a is online, syncing, updating and behind relay
// 1 as client 10; b is syncing but offline; c is online and idle, with relay 1 but no client id.
TEST_F(ServersTest, ConditionalSelectionsAndRowWrites) {
  AddServer("a");
  AddServer("b");
  AddServer("c");
  Server a = **Run(GetServer(*pool_, "a"));
  ASSERT_TRUE(Run(EnableFirewallSync(*pool_, "a")));
  ASSERT_TRUE(Run(EnableFirewallSync(*pool_, "b")));
  ASSERT_TRUE(Run(SetOnline(*pool_, "b", false)));
  ASSERT_TRUE(Run(SetPackageStatus(*pool_, a, PackageStatusUpdatingPackages, pool_->Instance())));
  ASSERT_TRUE(Run(SetRelayIds(*pool_, "a", 1, 10)));
  ASSERT_TRUE(Run(SetRelayIds(*pool_, "c", 1, std::nullopt)));

  // Joins the ids into one string so that a selection is compared in a single step. Sorting the
  // characters sorts the ids only because each id is one letter, and it makes the order of the
  // rows irrelevant.
  auto ids = [](const util::Result<std::vector<Server>>& servers) {
    std::string out;
    for (const auto& s : *servers) out += s.MachineId;
    std::sort(out.begin(), out.end());
    return out;
  };
  // Machine b syncs as well but is offline, so it is left out here and again in the idle selection
  // below.
  EXPECT_EQ(ids(Run(GetOnlineSyncingServers(*pool_))), "a");
  EXPECT_EQ(ids(Run(GetOnlineServersWithStatus(*pool_, PackageStatusUpdatingPackages))), "a");
  EXPECT_EQ(ids(Run(GetOnlineServersWithStatus(*pool_, PackageStatusNothingStarted))), "c");
  // Without a client id the filter takes every machine of relay 1, including c, whose client id is
  // null. With 10 it takes only a.
  EXPECT_EQ(ids(Run(GetServersByRelay(*pool_, 1, std::nullopt))), "ac");
  EXPECT_EQ(ids(Run(GetServersByRelay(*pool_, 1, 10))), "a");
  auto relayed = Run(GetRelayedServers(*pool_));
  ASSERT_TRUE(relayed);
  // A relay server alone does not make a machine relayed: c has one but no client id, so only a is
  // returned.
  ASSERT_EQ(relayed->size(), 1u);
  EXPECT_EQ((*relayed)[0].RelayClientId, 10);

  ASSERT_TRUE(Run(SetAutoUpdate(*pool_, "c", false)));
  ASSERT_TRUE(Run(DeleteServer(*pool_, "b")));
  auto all = Run(GetAllServers(*pool_, false));
  ASSERT_EQ(all->size(), 2u);
  EXPECT_FALSE((*all)[1].AutoUpdate);
}

// Each write names only its own columns in its update: a trigger on every other column of
// `servers` refuses the statement otherwise (a write of the whole row would undo changes that
// others made to those columns since the caller read its record).
TEST_F(ServersTest, EachWriteSetsOnlyItsOwnColumns) {
  Server server = AddServer("m1");
  const std::vector<std::string> columns = {"hoster",
                                            "communication_host",
                                            "communication_port",
                                            "communication_token",
                                            "hostname",
                                            "ram",
                                            "uptime",
                                            "status",
                                            "last_reported",
                                            "firewall_enabled",
                                            "sync_firewall",
                                            "cost",
                                            "billing_period",
                                            "relay_client_id",
                                            "relay_server_id",
                                            "server_name",
                                            "is_online",
                                            "auto_update",
                                            "status_owner"};
  Sql("create function refuse_write() returns trigger as $$ begin "
      "raise exception 'column outside the operation written'; end; $$ language plpgsql");
  std::vector<Package> packages = {Package{"vim", "1", "2", true, false, true, "", "", "", ""}};
  struct Case {
    std::string name;
    std::vector<std::string> own;
    std::function<util::Status()> write;
  } cases[] = {
      {"UpdateServerSettings",
       {"server_name", "billing_period", "cost"},
       [&] { return Run(UpdateServerSettings(*pool_, "m1", "n", 1, 1)); }},
      {"SetRelayIds", {"relay_server_id", "relay_client_id"}, [&] { return Run(SetRelayIds(*pool_, "m1", 1, 2)); }},
      {"ReplacePackages",
       {"last_reported"},
       [&]() -> util::Status {
         auto replaced = Run(ReplacePackages(*pool_, server, packages));
         if (!replaced) return replaced.error();
         return {};
       }},
      {"SetAutoUpdate", {"auto_update"}, [&] { return Run(SetAutoUpdate(*pool_, "m1", false)); }},
      {"SetOnline", {"is_online"}, [&] { return Run(SetOnline(*pool_, "m1", false)); }},
      {"SetPackageStatus",
       {"status", "status_owner"},
       [&] { return Run(SetPackageStatus(*pool_, server, PackageStatusUpdatingPackages, pool_->Instance())); }},
      {"EnableFirewallSync", {"sync_firewall"}, [&] { return Run(EnableFirewallSync(*pool_, "m1")); }},
      {"UpdateSystemInfo",
       {"hostname", "ram", "uptime"},
       [&] { return Run(UpdateSystemInfo(*pool_, "m1", "h", 1, 1)); }},
  };
  for (const Case& c : cases) {
    std::string others;
    for (const std::string& column : columns) {
      if (std::find(c.own.begin(), c.own.end(), column) != c.own.end()) continue;
      others += (others.empty() ? "" : ", ") + column;
    }
    Sql("create trigger guard before update of " + others + " on servers for each row execute function refuse_write()");
    util::Status written = c.write();
    EXPECT_TRUE(written) << c.name << ": " << written.error().Message();
    Sql("drop trigger guard on servers");
  }
}

// Text with a NUL byte would reach the database cut short at the NUL: "a\0x" would name server
// "a", and a name would be stored without its tail. Such a statement is refused unsent, and the
// connection it was meant for keeps working.
TEST_F(ServersTest, TextWithANulByteIsRefusedBeforeItIsSent) {
  AddServer("a");
  const std::string nul("a\0x", 3);

  auto found = Run(GetServer(*pool_, nul));
  ASSERT_FALSE(found) << "a NUL-cut id found " << (*found ? (*found)->MachineId : "nothing");
  EXPECT_TRUE(pg::IsUnstorableText(found.error())) << found.error().Message();
  EXPECT_EQ(found.error().Message(), "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)");

  util::Status renamed = Run(UpdateServerSettings(*pool_, "a", nul, 3, 1));
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(pg::IsUnstorableText(renamed.error())) << renamed.error().Message();
  auto unchanged = Run(GetServer(*pool_, "a"));
  ASSERT_TRUE(unchanged && *unchanged);
  EXPECT_EQ((*unchanged)->ServerName, "");
  EXPECT_EQ((*unchanged)->BillingPeriod, 0);

  ASSERT_TRUE(Run(UpdateServerSettings(*pool_, "a", "web", 3, 1)));
  auto renamed_now = Run(GetServer(*pool_, "a"));
  ASSERT_TRUE(renamed_now && *renamed_now);
  EXPECT_EQ((*renamed_now)->ServerName, "web");

  // Bytes outside the database's encoding are refused by the database itself, as the same kind.
  auto invalid = Run(GetServer(*pool_, "\xff"));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(pg::IsUnstorableText(invalid.error())) << invalid.error().Message();
}

// The fleet overview reads no package partition: on a cluster whose lock table holds about 420
// locks, a statement over 300 machines' partitions (several locks each) would fail with "out of
// shared memory".
TEST(FleetOverviewTest, CountsMoreMachinesThanTheLockTableHolds) {
  // A statement that locks every package table of 700 machines fails on this cluster.
  testing::OwnCluster cluster(kSmallLockTable);
  ASSERT_FALSE(cluster.Url().empty());
  // Locals are destroyed in reverse order, so the pool handle goes before the event loop, and the
  // test database before the cluster that hosts it. Keep the declarations in this order.
  testing::TestDatabase db(cluster.Url());
  asio::io_context io;
  auto pool = testing::RunCoroutine(io, SetupDatabase(io.get_executor(), pg::PoolOptions{db.ConnectionString(), 2}));
  ASSERT_TRUE(pool) << pool.error().Message();

  // With one package table per machine, even a single lock on each would need 700 entries, well
  // above the roughly 420 the cluster can hold.
  constexpr int kMachines = 700;
  InsertManyServers(db, kMachines);
  // Machine i has i % 4 packages, the first of them with an update: a quarter has none.
  const std::string kVersion = "1";
  for (int i = 0; i < kMachines; ++i) {
    Server server;
    server.MachineId = std::string("m").append(std::to_string(i));
    std::vector<Package> packages(i % 4);
    for (std::size_t n = 0; n < packages.size(); ++n) {
      packages[n].Name = std::string("p").append(std::to_string(n));
      packages[n].MostRecentVersion = kVersion;
      // With three packages, p0 is installed with an update, p1 is installed and p2 is not, so p2
      // alone counts as available.
      packages[n].IsInstalled = n != 2;
      packages[n].HasUpdate = n == 0;
    }
    auto replaced = testing::RunCoroutine(io, ReplacePackages(**pool, server, packages));
    ASSERT_TRUE(replaced) << replaced.error().Message();
  }

  auto listed = testing::RunCoroutine(io, GetAllServers(**pool, true));
  ASSERT_TRUE(listed) << listed.error().Message();
  // 700 is divisible by 4, so exactly 175 machines have no packages and 525 remain. Multiplying
  // before dividing keeps the integer arithmetic exact.
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kMachines * 3 / 4));
  for (const Server& server : *listed) {
    // Recovers the package count from the id: "m7" gives 7, and 7 % 4 is 3 packages.
    const int packages = std::stoi(server.MachineId.substr(1)) % 4;
    ASSERT_TRUE(server.PackageStats);
    EXPECT_EQ(server.PackageStats->UpdateCount, 1) << server.MachineId;
    // Here p0 and p1 are the installed ones, so the count stops at 2: one package gives 1, two or
    // three give 2.
    EXPECT_EQ(server.PackageStats->InstalledCount, std::min(packages, 2)) << server.MachineId;
    EXPECT_EQ(server.PackageStats->AvailableCount, packages == 3 ? 1 : 0) << server.MachineId;
  }
  // A restart on that database migrates again without running out of locks either.
  auto migrated = testing::RunCoroutine(io, MigrateSchema(**pool));
  EXPECT_TRUE(migrated) << migrated.error().Message();
}

// Deleting a machine cascades to `packages`. PostgreSQL keeps that cascade's statement as a
// prepared plan of the session and, from its sixth run on, plans it once for any machine, which
// locks every package table: on a session that deletes machine after machine, that would fail
// with "out of shared memory" once the fleet outgrows the lock table.
TEST(FleetDeletionTest, DeletesMachineAfterMachineOnOneSessionWhateverTheFleetSize) {
  testing::OwnCluster cluster(kSmallLockTable);
  ASSERT_FALSE(cluster.Url().empty());
  testing::TestDatabase db(cluster.Url());
  asio::io_context io;
  // One connection, so that every deletion runs on the same session.
  auto pool = testing::RunCoroutine(io, SetupDatabase(io.get_executor(), pg::PoolOptions{db.ConnectionString(), 1}));
  ASSERT_TRUE(pool) << pool.error().Message();
  constexpr int kMachines = 700;
  InsertManyServers(db, kMachines);

  constexpr int kDeleted = 10;
  for (int i = 0; i < kDeleted; ++i) {
    const std::string machine_id = "m" + std::to_string(i);
    auto deleted = testing::RunCoroutine(io, DeleteServerExclusively(**pool, machine_id));
    ASSERT_TRUE(deleted) << "deletion " << i + 1 << ": " << deleted.error().Message();
  }
  auto left = testing::RunCoroutine(
      io, (*pool)->Query("select (select count(*) from servers) as servers, "
                         "(select count(*) from pg_class where relkind = 'r' and relname like 'packages\\_m%') "
                         "as package_tables"));
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ((*left)[0].Text("servers"), std::to_string(kMachines - kDeleted));
  EXPECT_EQ((*left)[0].Text("package_tables"), std::to_string(kMachines - kDeleted));
}

}  // namespace
}  // namespace orlane::database
