// Fleet refresh benchmark: one RefreshSysinfoJob run over a quillet-sim fleet (10,000 agents by
// default) on two event-loop threads and a pool of 16 connections, as the server runs it; the
// rows are counted afterwards. Then pgbench runs the same statements per refresh (one
// transaction each, 16 clients) on the same database. Last, one RefreshPackagesJob run over a
// second fleet (1,000 agents by default, automatic updates on as after enrolment).
//
//   build/bin/bench_fleet_refresh [--agents 10000] [--package-agents 1000] [--pgbench-seconds 20]
//   (uses ORLANE_TEST_DATABASE_URL or starts a cluster; quillet-sim from build/bin)
//
// Every figure is printed with the load average of the machine at that moment.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "background/packages.h"
#include "background/sysinfo.h"
#include "database/migrate.h"
#include "database/refresh.h"
#include "http/client.h"
#include "logging/log.h"
#include "mailer/notify.h"
#include "pavilo/firebase.h"
#include "pavilo/notify.h"
#include "support/bench_process.h"
#include "support/simulated_fleet.h"
#include "support/test_database.h"

namespace {

namespace asio = boost::asio;
using namespace orlane;
using orlane::test::Await;
using orlane::test::LoadAverages;
using orlane::test::PeakResidentKiB;
using orlane::test::RaiseOpenFileLimit;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns the soft limit (rlim_cur), the one the kernel enforces on open descriptors, or -1 when
// it can't be read.
long OpenFileLimit() {
  rlimit limit{};
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<long>(limit.rlim_cur) : -1;
}

// Counts the refreshes that have ended, by their final log record; writes nothing else.
class RefreshCounter : public logging::Handler {
 public:
  explicit RefreshCounter(std::size_t expected) : expected_(expected) {}
  // Info has to pass because a successful ending is recognised by its message; records below Info
  // are of no use here.
  bool Enabled(logging::Level level) const override { return level >= logging::Level::Info; }
  // Endings are recognised by the exact text of the message. If the job's wording changes, this
  // must change with it, or ended_ stays short of expected_ and Wait() never returns. A failed
  // refresh counts as ended too, so failures do not hold up the run.
  void Handle(const logging::Record& record) override {
    const bool failed = record.message == "Failed to collect sysinfo";
    const bool ended = failed || record.message == "Finished updating server information";
    // Records arrive from both event-loop threads while main reads the counters, so every counter
    // is touched only under mutex_.
    std::lock_guard lock(mutex_);
    // Keeps the first five other errors as samples. The failure message of a refresh is left out
    // because failed_ already counts it, and a fleet of identical failures would push the causes
    // out of the list.
    if (record.level == logging::Level::Error && !failed && errors_.size() < 5) {
      errors_.push_back(record.message);
    }
    if (!ended) return;
    if (failed) ++failed_;
    // Only the ending that reaches expected_ wakes the waiter. Later endings still raise ended_,
    // which the >= in Wait() tolerates.
    if (++ended_ == expected_) done_.notify_all();
  }
  // Waits until every refresh has ended, calling `progress` every `interval` meanwhile.
  template <class Progress>
  void Wait(std::chrono::seconds interval, Progress progress) {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value, so the body runs only after an interval has passed
    // with refreshes still open. With expected_ at 0 the loop is never entered.
    while (!done_.wait_for(lock, interval, [this] { return ended_ >= expected_; })) {
      // The count is copied and the lock released before the callback, so slow printing does not
      // stall Handle() on the event loops, and a callback that logs does not deadlock on this
      // non-recursive mutex.
      std::size_t ended = ended_;
      lock.unlock();
      progress(ended);
      lock.lock();
    }
  }
  std::size_t Failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  // Returns a copy, so the caller can iterate without holding the lock.
  std::vector<std::string> Errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t expected_;
  std::size_t ended_ = 0;
  std::size_t failed_ = 0;
  std::vector<std::string> errors_;
};

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'. Backslashes
// pass through unchanged, which suits PostgreSQL's standard-conforming strings.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// One server row per agent, as enrolment leaves it (automatic updates on).
void InsertServers(const orlane::testing::TestDatabase& db,
                   const std::vector<orlane::testing::SimulatedAgent>& agents) {
  // Rows go out in batches of 1,000 per statement: 2,500 agents give three inserts, of 1,000,
  // 1,000 and 500 rows. An empty fleet sends nothing.
  for (std::size_t first = 0; first < agents.size(); first += 1000) {
    std::string sql =
        "insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, "
        "hostname, ram, uptime, status, auto_update, firewall_enabled, sync_firewall, last_reported, cost, "
        "billing_period, server_name, is_online) values ";
    for (std::size_t i = first; i < std::min(agents.size(), first + 1000); ++i) {
      const auto& a = agents[i];
      // The comma goes in front of each row except the first of its batch, hence the comparison
      // with first and not with 0.
      sql += i == first ? "(" : ",(";
      // The values are positional and must keep the order of the 17 columns named above. is_online
      // starts as false, so the online count printed after a run reflects what that run changed.
      sql += Quoted(a.machine_id) + ",'sim'," + Quoted(a.endpoint.host) + "," + std::to_string(a.endpoint.port) + "," +
             Quoted(a.endpoint.token) + "," + Quoted(a.hostname) + ",0,0,0,true,false,false,0,0,0,'',false)";
    }
    db.Exec(sql);
  }
}

// The statements one refresh sends for one representative answer, as a pgbench script of one
// transaction. The machine is picked at random among the pgbench servers; each transaction
// writes a data point of its own.
std::string PgbenchScript(const background::sysinfo::SystemInformation& answer) {
  namespace refresh = database::refresh;
  namespace sysinfo = background::sysinfo;
  // :n is a pgbench variable, replaced by pgbench itself before the statement is sent, even inside
  // quotes. With n = 42 the literal 'pgb-:n' reaches the server as 'pgb-42'.
  const std::string machine = "pgb-:n";
  // pgbench sets :client_id for each connection. Together with the wide random :dp it makes a
  // repeated id very unlikely: n = 42, client 3 and dp = 7 give pgb-42-3-7.
  const std::string point_id = "pgb-:n-:client_id-:dp";
  std::vector<database::pg::Statement> statements;
  statements.push_back(refresh::UpdateServerData(machine, answer.Hostname, answer.Ram, answer.Uptime));
  // From here on, old rows of the machine are deleted before the new ones of the same kind are
  // inserted; the other way round the delete would take the fresh rows as well.
  statements.push_back(refresh::DeleteInterfaces(machine));
  std::vector<database::Interface> interfaces;
  for (const auto& i : answer.Interfaces) {
    interfaces.push_back(sysinfo::ToDbInterface(i, machine));
    // The addresses travel inside the interface just appended, so they have to be set before
    // InsertInterfaces builds its statement.
    interfaces.back().Addresses = sysinfo::GetAddresses(i, 0);
  }
  statements.push_back(refresh::InsertInterfaces(interfaces));
  statements.push_back(refresh::DeleteOperatingSystems(machine));
  statements.push_back(refresh::InsertOperatingSystem(sysinfo::ToDbOperatingSystem(answer.Os, machine)));
  statements.push_back(refresh::DeletePartitions(machine));
  std::vector<database::Partition> partitions;
  for (const auto& p : answer.Partitions) partitions.push_back(sysinfo::ToDbPartition(p, machine));
  statements.push_back(refresh::InsertPartitions(partitions));
  statements.push_back(refresh::DeleteBlockDevices(machine));
  std::vector<database::BlockDevice> devices;
  for (const auto& d : answer.BlockDevices) devices.push_back(sysinfo::ToDbBlockDevice(d, machine));
  // With no block devices in the answer, the delete above is all that is sent for them.
  if (!devices.empty()) statements.push_back(refresh::InsertBlockDevices(devices));
  statements.push_back(refresh::DeleteCpus(machine));
  statements.push_back(refresh::InsertCpu(sysinfo::ToDbCpu(answer.Cpu, machine)));
  std::vector<database::CpuCore> cores;
  for (const auto& c : answer.Cpu.Cores) cores.push_back(sysinfo::ToDbCpuCore(c, 0));
  statements.push_back(refresh::InsertCoresOfLastCpu(cores));
  // One point is built and handed to the CPU, disk and block device conversions below, so their
  // rows belong to the same measurement. The time is taken once, while the script is built, not
  // per transaction.
  const database::DataPoint point =
      sysinfo::ToDbDataPoint(answer.DataPoint, point_id, machine, std::chrono::system_clock::now());
  statements.push_back(refresh::InsertDataPoint(point));
  for (const auto& c : answer.DataPoint.Cpus) {
    statements.push_back(refresh::InsertCpuDataPoint(sysinfo::ToDbCpuDataPoint(c, point)));
  }
  for (const auto& d : answer.DataPoint.Disks) {
    statements.push_back(refresh::InsertDiskDataPoint(sysinfo::ToDbDiskDataPoint(d, point)));
  }
  for (const auto& b : answer.DataPoint.BlockDevices) {
    statements.push_back(refresh::InsertBlockDeviceDataPoint(sysinfo::ToDbBlockDeviceDataPoint(b, point)));
  }

  // pgbench runs both \set lines anew for each transaction. The range of n must match the pgb-1 to
  // pgb-10000 rows that main inserts, or updates would hit machines that do not exist.
  std::string script = "\\set n random(1, 10000)\n\\set dp random(1, 1000000000000)\nbegin;\n";
  for (const auto& statement : statements) {
    std::string sql = statement.sql;
    // Parameters are written into the text from the highest number down. Starting with $1 would
    // also hit the front of $12 and leave a stray 2 behind the value. Stopping at k = 1 keeps the
    // unsigned counter from wrapping, and a statement without parameters skips the loop.
    for (std::size_t k = statement.params.size(); k >= 1; --k) {
      const auto& param = statement.params[k - 1];
      const std::string placeholder = std::string("$").append(std::to_string(k));
      // A parameter without a value becomes the bare keyword null, not a quoted string.
      const std::string value = param ? Quoted(*param) : "null";
      // A placeholder may occur more than once. The search resumes behind the inserted value, so a
      // value that contains the same placeholder is not expanded again and the loop ends.
      for (std::size_t at = sql.find(placeholder); at != std::string::npos;
           at = sql.find(placeholder, at + value.size())) {
        sql.replace(at, placeholder.size(), value);
      }
    }
    script += sql + ";\n";
  }
  return script + "commit;\n";
}

// pgbench with `clients` connections for `seconds`; its transactions per second (0 on failure).
double PgBench(const std::string& conninfo, const std::string& script, int clients, int seconds) {
  const std::string path = "/tmp/orlane-bench-fleet-refresh.sql";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before pgbench opens it.
  std::ofstream(path) << script;
  // -n skips the vacuum of pgbench's own tables, which this database does not have, and -M simple
  // sends plain SQL text with the variables already filled in. 2>&1 brings error messages into the
  // captured output, so a failure can be printed below.
  const std::string command = "/usr/lib/postgresql/15/bin/pgbench -n -M simple -c " + std::to_string(clients) +
                              " -j 2 -T " + std::to_string(seconds) + " -f " + path + " \"" + conninfo + "\" 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[512];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) pclose(pipe);
  const auto at = out.find("tps = ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "pgbench failed:\n%s\n", out.c_str());
    return 0;
  }
  // Skips the six characters of "tps = "; stod then reads the number and stops at the text after
  // it, so "tps = 512.3 (without" gives 512.3.
  return std::stod(out.substr(at + 6));
}

// The SQL is taken by value so that it lives in the coroutine frame across the co_await. The first
// row is read without a check, so the query must return one, as select count(*) does. An error
// comes back as text and is printed in place of the number.
asio::awaitable<std::string> CountOf(database::pg::Pool& pool, std::string sql) {
  auto result = co_await pool.Query(sql);
  if (!result) co_return "error: " + result.error().Message();
  co_return std::string((*result)[0].Text(result->ColumnName(0)));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t agents = 10000;
  std::size_t package_agents = 1000;
  int pgbench_seconds = 20;
  // Options come in pairs of name and value; the i + 1 bound keeps the value's index inside argv.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--agents") {
      agents = std::stoul(argv[i + 1]);
    } else if (arg == "--package-agents") {
      package_agents = std::stoul(argv[i + 1]);
    } else if (arg == "--pgbench-seconds") {
      pgbench_seconds = std::stoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  RaiseOpenFileLimit();
  std::printf("open-file limit: %ld\n", OpenFileLimit());

  asio::io_context io(2);
  // The threads start before there is any work; without the guard run() would return at once and
  // nothing would drive the coroutines that main waits for.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&io] { io.run(); });

  orlane::testing::TestDatabase db;
  auto created =
      Await(io, database::SetupDatabase(io.get_executor(), database::pg::PoolOptions{db.ConnectionString(), 16}));
  if (!created) {
    std::fprintf(stderr, "database: %s\n", created.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<database::pg::Pool> pool = *created;
  // Both messaging endpoints point to the loopback interface, so a notification raised during the
  // run does not leave this machine.
  pavilo::ServiceAccount account{"bench", "bench@example.invalid", "", ""};
  auto messaging = std::make_shared<pavilo::MessagingClient>(
      account, pavilo::MessagingOptions{"http://127.0.0.1:9/token", "http://127.0.0.1:9"},
      std::make_shared<http::HttpClient>(io.get_executor()));
  auto notifier = std::make_shared<pavilo::Notifier>(pool, messaging);
  // One ending is expected per agent. The counter is installed before the run starts so that no
  // ending is missed, and main keeps its own pointer to read the results.
  auto counter = std::make_shared<RefreshCounter>(agents);
  logging::SetDefaultHandler(counter);

  // ---- one system information run ----
  auto starting = Clock::now();
  orlane::testing::SimulatedFleet fleet(
      {"--agents", std::to_string(agents), "--address", "127.70.0.1", "--port", "19140"});
  std::printf("quillet-sim with %zu agents listening after %.1f s (%s)\n", agents, SecondsSince(starting),
              LoadAverages().c_str());
  // The trigger stays off in this database, so the pgbench rows below are inserted without it as
  // well. The package run needs it and therefore uses another database.
  db.Exec("alter table servers disable trigger trg_create_package_partition");  // no package work in this part
  InsertServers(db, fleet.Agents());
  background::RefreshSysinfoJob sysinfo{pool, notifier};
  // A peak never falls, so it is read before and after; the difference is what the run added.
  const long rss_before = PeakResidentKiB();
  const auto started = Clock::now();
  // Run() returns once the tasks are started, not when they have finished, which is why the
  // counter has to wait for them.
  Await(io, sysinfo.Run());
  const double spawned = SecondsSince(started);
  // Wait() blocks here until the end, so the callback may capture locals by reference. Waiting
  // requests with no free connection show that the pool is the bottleneck.
  counter->Wait(std::chrono::seconds(5), [&](std::size_t ended) {
    auto stats = pool->Stats();
    std::printf("  %5.1f s: %zu ended, pool %d free / %d waiting (%s)\n", SecondsSince(started), ended, stats.free,
                stats.waiting, LoadAverages().c_str());
    std::fflush(stdout);
  });
  // Covers starting the tasks and waiting for them, and is taken before the row counts so that
  // those queries do not add to it.
  const double seconds = SecondsSince(started);
  const long rss_peak = PeakResidentKiB();

  // The rate includes failed refreshes, so read it together with the failure count: 10,000 agents
  // in 25 s print 400 refreshes/s.
  std::printf("system information run over %zu agents: %.1f s, %.0f refreshes/s, %zu failed (%s)\n", agents, seconds,
              static_cast<double>(agents) / seconds, counter->Failed(), LoadAverages().c_str());
  std::printf("  Run() returned after %.2f s (servers loaded, one task per server started)\n", spawned);
  std::printf("  peak resident memory of this process: %.1f MiB (%.1f MiB before the run); quillet-sim: %.1f MiB\n",
              rss_peak / 1024.0, rss_before / 1024.0, fleet.ResidentBytes() / 1048576.0);
  for (const char* table : {"data_point", "cpu_data_point", "disk_data_point", "block_device_data_point", "interfaces",
                            "addresses", "partitions", "block_devices", "cpus", "cpu_cores", "operating_systems"}) {
    std::printf("  rows %-24s %s\n", table,
                Await(io, CountOf(*pool, std::string("select count(*) from ") + table)).c_str());
  }
  // A server with no data point or with two drops out of the second figure, so it equals the
  // number of agents only if each stored exactly one.
  std::printf("  servers online: %s, servers with exactly one data point: %s\n",
              Await(io, CountOf(*pool, "select count(*) from servers where is_online")).c_str(),
              Await(io, CountOf(*pool,
                                "select count(*) from (select server_id from data_point group by server_id "
                                "having count(*) = 1) s"))
                  .c_str());
  for (const std::string& error : counter->Errors()) std::printf("  logged error: %s\n", error.c_str());
  std::fflush(stdout);

  // ---- pgbench, the same statements per refresh ----
  db.Exec(
      "insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, "
      "hostname, ram, uptime, status, auto_update, firewall_enabled, sync_firewall, last_reported, cost, "
      "billing_period, server_name, is_online) select 'pgb-' || i, 'pgb', 'pgb-' || i, 1, 'pgb-' || i, 'pgb', 0, "
      "0, 0, false, false, false, 0, 0, 0, '', true from generate_series(1, 10000) i");
  database::Server sample;
  sample.CommunicationHost = fleet.Agent(0).endpoint.host;
  sample.CommunicationPort = fleet.Agent(0).endpoint.port;
  sample.CommunicationToken = fleet.Agent(0).endpoint.token;
  // Asks one agent directly, outside any measurement, for the answer that all pgbench transactions
  // repeat. If that fails, only the pgbench part is skipped.
  auto answer = Await(io, sysinfo.collectInfo(sample, "V3"));
  if (answer) {
    // 16 clients match the 16 connections of the pool, so both figures rest on the same number of
    // database sessions.
    const double tps = PgBench(db.ConnectionString(), PgbenchScript(*answer), 16, pgbench_seconds);
    // Each client runs one transaction at a time, so its mean time is 16 clients * 1000 ms / tps:
    // 800 tps give 20 ms. A failed pgbench returns 0 and is kept out of the division.
    std::printf(
        "pgbench, the same statements per refresh (simple protocol, one round trip each), 16 clients, %d s: "
        "%.0f refreshes/s, %.2f ms each per client (%s)\n",
        pgbench_seconds, tps, tps > 0 ? 16000.0 / tps : 0.0, LoadAverages().c_str());
    std::fflush(stdout);
  }

  // ---- one package run, on a database of its own ----
  if (package_agents > 0) {
    orlane::testing::TestDatabase package_db;
    auto package_pool = Await(
        io, database::SetupDatabase(io.get_executor(), database::pg::PoolOptions{package_db.ConnectionString(), 16}));
    if (!package_pool) {
      std::fprintf(stderr, "database: %s\n", package_pool.error().Message().c_str());
      return 1;
    }
    // The first fleet is still running, so this one listens on another address and port.
    orlane::testing::SimulatedFleet package_fleet({"--agents", std::to_string(package_agents), "--address",
                                                   "127.72.0.1", "--port", "19141", "--step-delay", "0"});
    const auto inserting = Clock::now();
    InsertServers(package_db, package_fleet.Agents());
    // Timed separately because the trigger is active in this database and creates a package
    // partition for each row, which is not part of the package run.
    const double insert_seconds = SecondsSince(inserting);
    auto mailer = std::make_shared<mailer::Mailer>(1);
    auto package_notifier = std::make_shared<pavilo::Notifier>(*package_pool, messaging);
    background::RefreshPackagesJob packages{*package_pool, package_notifier, mailer};
    const auto begun = Clock::now();
    // Unlike the first job, this one is timed by its Run() alone, with no counter to wait on.
    Await(io, packages.Run());
    const double package_seconds = SecondsSince(begun);
    std::printf(
        "package run over %zu agents (automatic updates on): %.1f s, %.1f servers/s (%s); inserting the rows "
        "with their partitions before: %.1f s\n",
        package_agents, package_seconds, static_cast<double>(package_agents) / package_seconds, LoadAverages().c_str(),
        insert_seconds);
    std::printf("  packages stored: %s, transaction log lines: %s, servers online: %s\n",
                Await(io, CountOf(**package_pool, "select count(*) from packages")).c_str(),
                Await(io, CountOf(**package_pool, "select count(*) from log_entries")).c_str(),
                Await(io, CountOf(**package_pool, "select count(*) from servers where is_online")).c_str());
    (*package_pool)->Close();
  }

  logging::SetDefaultHandler(nullptr);
  // The pool is closed while the loop threads still run. Only then is the guard dropped and the
  // loop stopped, and the threads are joined last: destroying a joinable std::thread would
  // terminate the program, and they must not outlive the io_context they use.
  pool->Close();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
