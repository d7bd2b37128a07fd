// Database benchmarks: the write paths of a package refresh and a system information refresh,
// the 7-day processor series, and a burst of concurrent reads through the pool. After the
// Google Benchmark runs, pgbench runs equivalent SQL scripts of the two write paths on the same
// database, so the figures can be read as a fraction of what the database itself manages.
//
//   build/bin/bench_db [--benchmark_min_time=2]    (uses ORLANE_TEST_DATABASE_URL or starts a cluster)

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database/datapoints.h"
#include "database/migrate.h"
#include "database/package_stats.h"
#include "database/packages.h"
#include "database/servers.h"
#include "support/test_database.h"

namespace {

namespace asio = boost::asio;
using namespace orlane;
using namespace orlane::database;
using orlane::testing::RunCoroutine;

// The database, the pool and the context shared by the benchmarks. The order of the members
// matters: they are destroyed from last to first, so the pool goes before the database it is
// connected to, and the context, whose executor the pool uses, goes last.
struct Bench {
  asio::io_context io;
  orlane::testing::TestDatabase db;
  std::shared_ptr<pg::Pool> pool;

  // Opens 16 connections at most; BmPoolBurst1000 sends its reads through them. A failure throws,
  // as no benchmark can run without the schema.
  Bench() {
    auto setup = RunCoroutine(io, SetupDatabase(io.get_executor(), pg::PoolOptions{db.ConnectionString(), 16}));
    if (!setup) throw std::runtime_error(setup.error().Message());
    pool = *setup;
  }
  template <class T>
  T Run(asio::awaitable<T> c) {
    return RunCoroutine(io, std::move(c));
  }

  // May be called again for the same id, and is: Google Benchmark calls a benchmark function
  // several times while it looks for the number of iterations. The id is pasted into the SQL text,
  // so it must not contain a quote; the callers pass fixed names.
  Server AddServer(const std::string& id) {
    db.Exec(
        "insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, "
        "hostname, ram, uptime, "
        "status, last_reported, firewall_enabled, sync_firewall, cost, billing_period, server_name, is_online, "
        "auto_update) values ('" +
        id + "', '', '" + id + "', 1, '" + id +
        "', 'h', 1, 1, 0, 0, false, false, 0, 0, '', "
        "true, true) on conflict do nothing");
    auto server = Run(GetServer(*pool, id));
    // Two things are told apart here: the query can fail, or it can succeed and find no server.
    // The message names which one it was.
    if (!server || !*server)
      throw std::runtime_error("cannot load " + id + ": " + (server ? "missing" : server.error().Message()));
    return **server;
  }
};

// Created at the first call and kept until the program ends, so the benchmarks and the pgbench
// runs after them work on the same database.
Bench& Shared() {
  static Bench bench;
  return bench;
}

// The names depend on the index only and the versions on the round, so a list of another round has
// the same packages with every version changed. One in ten has an update: in round 7 package 10
// has 1.0.7 installed and 1.0.8 available, package 11 has 1.0.7 for both. One in three is not
// installed.
std::vector<Package> PackageList(int count, int round) {
  std::vector<Package> list(count);
  for (int i = 0; i < count; ++i) {
    Package& p = list[i];
    p.Name = "package-" + std::to_string(i);
    p.InstalledVersion = "1.0." + std::to_string(round);
    p.MostRecentVersion = "1.0." + std::to_string(round + (i % 10 == 0));
    p.HasUpdate = i % 10 == 0;
    p.IsInstalled = i % 3 != 0;
    p.Summary = "summary of package " + std::to_string(i);
    p.Source = "main";
    p.Architecture = "amd64";
  }
  return list;
}

// The list of round 0 is written before the timed loop, so the first measured iteration already
// replaces 5000 packages by 5000. The round then goes up each time, so every iteration brings
// versions that differ from the stored ones. Building the list is part of the measured time.
void BmReplacePackages5000(benchmark::State& state) {
  Bench& b = Shared();
  Server server = b.AddServer("packages-bench");
  if (!b.Run(ReplacePackages(*b.pool, server, PackageList(5000, 0)))) state.SkipWithError("seed failed");
  int round = 1;
  for (auto _ : state) {
    auto r = b.Run(ReplacePackages(*b.pool, server, PackageList(5000, round++)));
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  // Makes the reported item rate packages per second rather than lists per second.
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BmReplacePackages5000)->Unit(benchmark::kMillisecond);

// One refresh's inventory: 2 interfaces with 2 addresses, 1 OS, 4 partitions, 2 disks, 1 CPU with
// 16 cores; and its data point with 16 processor, 4 partition and 2 disk rows.
struct Refresh {
  Inventory inventory;
  DataPoint point;
  std::vector<CpuDataPoint> cpus;
  std::vector<DiskDataPoint> disks;
  std::vector<BlockDeviceDataPoint> devices;
};

// Built once and written again in each iteration, so the ids are left at 0 or empty and the time
// of the point stays that of the call. The partitions and disks of the point bear the names used
// in the inventory.
Refresh MakeRefresh(const std::string& machine_id) {
  Refresh r;
  for (int i = 0; i < 2; ++i) {
    Interface eth;
    eth.Name = "eth" + std::to_string(i);
    eth.Mac = "aa:bb";
    eth.Addresses = {Address{0, "10.0.0." + std::to_string(i + 1), false, 0}, Address{0, "fe80::1", true, 0}};
    r.inventory.Interfaces.push_back(eth);
  }
  r.inventory.OperatingSystems.push_back(OperatingSystem{0, "12", "Debian", ""});
  for (int i = 0; i < 4; ++i)
    r.inventory.Partitions.push_back(Partition{0, "/dev/sda" + std::to_string(i), 1000, "ext4", "/", ""});
  for (int i = 0; i < 2; ++i) {
    BlockDevice d;
    // Gives sda and sdb; the loop for the devices of the data point forms the same names.
    d.Name = "sd" + std::string(1, char('a' + i));
    d.Capacity = 1000;
    r.inventory.BlockDevices.push_back(d);
  }
  Cpu cpu;
  for (int i = 0; i < 16; ++i) cpu.Cores.push_back(CpuCore{0, 2400, "core" + std::to_string(i), 0});
  r.inventory.Cpus.push_back(cpu);
  r.point.ServerId = machine_id;
  r.point.Timestamp = std::chrono::system_clock::now();
  r.point.RamTotal = 100;
  for (int i = 0; i < 16; ++i) r.cpus.push_back(CpuDataPoint{12.5f, "cpu" + std::to_string(i), ""});
  for (int i = 0; i < 4; ++i) r.disks.push_back(DiskDataPoint{1, 2, 1, "/dev/sda" + std::to_string(i), ""});
  for (int i = 0; i < 2; ++i)
    r.devices.push_back(BlockDeviceDataPoint{"sd" + std::string(1, char('a' + i)), 40000, 1, 1, ""});
  return r;
}

// Writes the three parts of a refresh in one transaction. An error returns before Commit is
// reached, and the result of Commit is the result of the whole, so success means that everything
// is stored.
asio::awaitable<util::Status> WriteRefresh(pg::Pool& pool, const std::string& machine_id, Refresh& r) {
  auto tx = co_await pool.Begin();
  if (!tx) co_return tx.error();
  if (auto s = co_await UpdateSystemInfo(*tx, machine_id, "h", 1, 1); !s) co_return s;
  if (auto s = co_await ReplaceInventory(*tx, machine_id, r.inventory); !s) co_return s;
  if (auto s = co_await InsertDataPoint(*tx, r.point, r.cpus, r.disks, r.devices); !s) co_return s;
  co_return co_await tx->Commit();
}

// The server has to exist before the first write, as the inventory and the point refer to it. The
// inventory is replaced in each iteration and keeps its size, while the points are added.
void BmRefreshWrite(benchmark::State& state) {
  Bench& b = Shared();
  b.AddServer("refresh-bench");
  Refresh refresh = MakeRefresh("refresh-bench");
  for (auto _ : state) {
    auto s = b.Run(WriteRefresh(*b.pool, "refresh-bench", refresh));
    if (!s) state.SkipWithError(s.error().Message().c_str());
  }
}
BENCHMARK(BmRefreshWrite)->Unit(benchmark::kMillisecond);

void BmGetCpuDataPoints7Days(benchmark::State& state) {
  Bench& b = Shared();
  Server server = b.AddServer("series-bench");
  static bool seeded = false;
  // exchange returns the old value, so the points are inserted at the first call only; the
  // repeated calls by Google Benchmark would otherwise add them again. 672 points 15 minutes apart
  // are 7 days of 96: the oldest is 671 steps, or 6 days 23 h 45 min, back and still inside the
  // series. With 16 cores they make 10752 processor rows.
  if (!std::exchange(seeded, true))
    b.db.Exec(
        "insert into data_point (id, \"timestamp\", server_id, ram_used, ram_total, ram_available, swap_used, "
        "swap_total, swap_available, cpu_temperature) "
        "select 'p' || i, now() - (i * interval '15 minutes'), 'series-bench', 1, 2, 1, 0, 0, 0, 40 "
        "from generate_series(0, 671) i;"
        "insert into cpu_data_point (usage, cpu_id, data_point_id, \"timestamp\") "
        "select random() * 100, 'cpu' || c, id, \"timestamp\" from data_point, generate_series(0, 15) c "
        "where server_id = 'series-bench';"
        "analyze");
  std::size_t entries = 0;
  for (auto _ : state) {
    auto series = b.Run(GetCpuDataPoints(*b.pool, server));
    if (!series)
      state.SkipWithError(series.error().Message().c_str());
    else
      entries = series->size();
  }
  // Shown beside the time, to tell how many entries the last series had and so whether it was a
  // full one.
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BmGetCpuDataPoints7Days)->Unit(benchmark::kMillisecond);

// Starts 1000 reads at once on 16 connections, so most of them have to wait for one; the time is
// that of the whole burst. i is captured by value because the coroutines first run after the loop
// has ended, and ok needs no lock because one thread runs the context.
void BmPoolBurst1000(benchmark::State& state) {
  Bench& b = Shared();
  for (auto _ : state) {
    int ok = 0;
    for (int i = 0; i < 1000; ++i) {
      asio::co_spawn(
          b.io,
          [&, i]() -> asio::awaitable<void> {
            auto r = co_await b.pool->Query("select $1::int as n", i);
            if (r) ++ok;
          },
          asio::detached);
    }
    // The context is stopped after its previous run has finished; without the restart run would
    // return at once and ok would stay 0.
    b.io.restart();
    b.io.run();
    // The coroutines are detached and nobody gets their errors, so this count is what shows that a
    // read has failed.
    if (ok != 1000) state.SkipWithError("a read failed");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BmPoolBurst1000)->Unit(benchmark::kMillisecond);

// ---- the same write paths as pgbench scripts ----

std::string Literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A quote inside an SQL string is written twice: it's becomes 'it''s'. The other characters
    // are copied as they are.
    if (c == '\'')
      out += "''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// Builds one transaction that replaces the packages of packages-bench. It relies on
// BmReplacePackages5000 having run before it, which adds this server and leaves the 5000 packages
// that the script updates.
std::string PackagesScript() {
  util::JsonWriter w;
  w.BeginArray();
  // The list is part of the script's text, so each transaction writes the same versions, and as
  // the names are those already stored, the upsert updates rows and the delete finds nothing to
  // remove.
  for (const Package& p : PackageList(5000, 7)) {
    w.BeginObject()
        .Field("name", p.Name)
        .Field("installed_version", p.InstalledVersion)
        .Field("most_recent_version", p.MostRecentVersion)
        .Field("has_update", p.HasUpdate)
        .Field("is_auto_installed", p.IsAutoInstalled)
        .Field("is_installed", p.IsInstalled)
        .Field("summary", p.Summary)
        .Field("source", p.Source)
        .Field("architecture", p.Architecture)
        .EndObject();
  }
  w.EndArray();
  std::string id = "'packages-bench'";
  // The first statement locks the server's row until the commit, so two writers for one server
  // would go one after the other. The upsert and the delete are one statement: it removes the
  // packages of the server whose names are not in the input. The counters are computed after it,
  // because they have to see its result, and the packages with updates are read after the commit.
  return "begin;\n"
         "select coalesce(ps.update_count, 0) from servers s left join package_stats ps on ps.server_id = "
         "s.machine_id where s.machine_id = " +
         id +
         " for no key update of s;\n"
         "with input as (select * from jsonb_to_recordset(" +
         Literal(w.Take()) +
         "::jsonb) as x(name text, "
         "installed_version text, most_recent_version text, has_update boolean, is_auto_installed boolean, "
         "is_installed boolean, summary text, source text, architecture text)), upserted as (insert into packages "
         "(name, installed_version, most_recent_version, has_update, is_auto_installed, is_installed, summary, "
         "source, architecture, server_id) select name, installed_version, most_recent_version, has_update, "
         "is_auto_installed, is_installed, summary, source, architecture, " +
         id +
         " from input on conflict (name, "
         "server_id) do update set installed_version = excluded.installed_version, most_recent_version = "
         "excluded.most_recent_version, has_update = excluded.has_update, is_auto_installed = "
         "excluded.is_auto_installed, is_installed = excluded.is_installed, source = excluded.source, summary = "
         "excluded.summary, architecture = excluded.architecture returning name) delete from packages where "
         "server_id = " +
         id +
         " and name not in (select name from upserted);\n"
         "insert into package_stats (server_id, package_count, update_count, installed_count, "
         "auto_installed_count, available_count) select s.machine_id, c.* from servers s, (select count(*), " +
         std::string(kPackageCounters) + " from packages p where p.server_id = " + id +
         ") c where s.machine_id = " + id +
         " on conflict (server_id) do update set package_count = excluded.package_count, update_count = "
         "excluded.update_count, installed_count = excluded.installed_count, auto_installed_count = "
         "excluded.auto_installed_count, available_count = excluded.available_count returning update_count;\n"
         "update servers set last_reported = 500 where machine_id = " +
         id +
         ";\n"
         "commit;\n"
         "select * from packages where server_id = " +
         id + " and has_update = true;\n";
}

// Builds one transaction with the inventory and the data point of refresh-bench, with the row
// counts that MakeRefresh has. The server must have been added by BmRefreshWrite. The old
// inventory is deleted before the new one is inserted, so its size stays the same however often
// the script runs.
std::string RefreshScript() {
  std::string id = "'refresh-bench'";
  std::string s = "begin;\nupdate servers set hostname = 'h', ram = 1, uptime = 1 where machine_id = " + id + ";\n";
  for (const char* table : {"interfaces", "operating_systems", "partitions", "block_devices", "cpus"}) {
    s += "delete from " + std::string(table) + " where server_id = " + id + ";\n";
  }
  for (int i = 0; i < 2; ++i) {
    // \gset ends the statement and stores the returned id in the variable :id, which the two
    // address inserts below use. The next interface overwrites it, so the addresses must follow
    // their interface directly.
    s += "insert into interfaces (mac, name, server_id) values ('aa:bb', 'eth', " + id + ") returning id \\gset\n";
    for (int a = 0; a < 2; ++a)
      s += "insert into addresses (address, is_v6, interface_id) values ('10.0.0.1', false, :id) returning id;\n";
  }
  s += "insert into operating_systems (version, name, server_id) values ('12', 'Debian', " + id + ") returning id;\n";
  for (int i = 0; i < 4; ++i)
    s += "insert into partitions (name, size, file_system, mount_point, server_id) values ('p', 1, 'ext4', '/', " + id +
         ") returning id;\n";
  for (int i = 0; i < 2; ++i)
    s += "insert into block_devices (server_id, name, capacity) values (" + id + ", 'sda', 1000) returning id;\n";
  // Sets :id anew, now to the id of the processor, for the 16 cores that follow.
  s += "insert into cpus (vendor, model, architecture, core_count, server_id) values ('', '', '', 16, " + id +
       ") returning id \\gset\n";
  for (int i = 0; i < 16; ++i)
    s += "insert into cpu_cores (clock_speed, name, cpu_id) values (2400, 'c', :id) returning id;\n";
  // The prefix makes the variables dp_id and dp_timestamp, so they do not touch :id. The value
  // rows below repeat both, which gives them exactly the id and the time of their point.
  s += "insert into data_point (id, \"timestamp\", server_id, ram_used, ram_total, ram_available, swap_used, "
       "swap_total, "
       "swap_available, cpu_temperature) values (gen_random_uuid()::text, now(), " +
       id + ", 0, 100, 0, 0, 0, 0, 0) returning id, \"timestamp\" \\gset dp_\n";
  // One JSON array for the 16 cores, so they are inserted with a single statement. The comma goes
  // in front of each object but the first.
  std::string cpus = "[";
  for (int i = 0; i < 16; ++i)
    cpus += std::string(i ? "," : "") + "{\"usage\":12.5,\"cpu_id\":\"cpu" + std::to_string(i) + "\"}";
  cpus += "]";
  // The variables stand inside quotes: pgbench puts their values into the text before it sends the
  // statement, so they arrive as string literals. That works in the simple protocol, which PgBench
  // asks for.
  s += "insert into cpu_data_point (usage, cpu_id, data_point_id, \"timestamp\") select x.usage, x.cpu_id, ':dp_id', "
       "':dp_timestamp' from "
       "json_to_recordset('" +
       cpus + "'::json) as x(usage real, cpu_id text);\n";
  s += "insert into disk_data_point (available, total, used, partition, data_point_id, \"timestamp\") select "
       "x.available, x.total, x.used, x.partition, ':dp_id', ':dp_timestamp' from "
       "json_to_recordset('[{\"available\":1,\"total\":2,\"used\":1,\"partition\":\"a\"},{\"available\":1,\"total\":2,"
       "\"used\":1,\"partition\":\"b\"},{\"available\":1,\"total\":2,\"used\":1,\"partition\":\"c\"},{\"available\":1,"
       "\"total\":2,\"used\":1,\"partition\":\"d\"}]'::json) as x(available bigint, total bigint, used bigint, "
       "partition text);\n";
  s += "insert into block_device_data_point (device, temperature, power_on_time, power_cycle_count, data_point_id, "
       "\"timestamp\") select x.device, x.temperature, x.power_on_time, x.power_cycle_count, ':dp_id', "
       "':dp_timestamp' from "
       "json_to_recordset('[{\"device\":\"sda\",\"temperature\":40000,\"power_on_time\":1,\"power_cycle_count\":1},{"
       "\"device\":\"sdb\",\"temperature\":40000,\"power_on_time\":1,\"power_cycle_count\":1}]'::json) as x(device "
       "text, temperature integer, power_on_time bigint, power_cycle_count bigint);\n";
  s += "commit;\n";
  return s;
}

// Runs pgbench with script for `transactions` transactions on one connection; returns its
// transactions per second (0 on failure).
double PgBench(const std::string& name, const std::string& script, int transactions) {
  std::string path = "/tmp/orlane-bench-" + name + ".sql";
  // The stream is a temporary and is closed at the end of this statement, so the script is
  // complete on disk before pgbench opens it.
  std::ofstream(path) << script;
  // -n leaves out the vacuum of pgbench's own tables, which do not exist in this database. -M
  // simple is needed for the variables inside quotes in RefreshScript. The error output is joined
  // to the normal one, so the message below can show why a run failed.
  std::string command = "/usr/lib/postgresql/15/bin/pgbench -n -M simple -c 1 -t " + std::to_string(transactions) +
                        " -f " + path + " \"" + Shared().db.ConnectionString() + "\" 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[512];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) pclose(pipe);
  std::remove(path.c_str());
  // The result is recognised by this text, which is 6 characters long, so the number starts at at
  // + 6. stod stops at the first character that is not part of it: "tps = 52.3 (without" gives
  // 52.3. Output without the text counts as a failure.
  auto at = out.find("tps = ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "pgbench %s failed:\n%s\n", name.c_str(), out.c_str());
    return 0;
  }
  return std::stod(out.substr(at + 6));
}

}  // namespace

// The benchmarks run first because the scripts need the servers and packages they leave behind; a
// filter that leaves out one of the two write benchmarks also takes away what its script works on.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  double packages = PgBench("packages", PackagesScript(), 20);
  double refresh = PgBench("refresh", RefreshScript(), 300);
  std::printf("\npgbench, same database, one connection, equivalent SQL:\n");
  // Converts the rate to a time: 50 transactions per second are 20 ms each. A failed run has the
  // rate 0 and prints 0 ms, which avoids the division by zero.
  std::printf("  ReplacePackages 5000 on 5000: %8.2f transactions/s = %7.2f ms each\n", packages,
              packages > 0 ? 1000 / packages : 0);
  std::printf("  refresh write (inventory + data point): %8.2f transactions/s = %7.2f ms each\n", refresh,
              refresh > 0 ? 1000 / refresh : 0);
  return 0;
}
