// Fleet refresh benchmark: one RefreshSysinfoJob run over a quillet-sim fleet (10,000 agents by
// default) on two event-loop threads and a pool of 16 connections, as the server runs it; the
// rows are counted afterwards. Then pgbench runs the same statements per refresh (one
// transaction each, 16 clients) on the same database. Last, one RefreshPackagesJob run over a
// second fleet (1,000 agents by default, automatic updates on as after enrolment).
//
//   build/bin/bench_fleet_refresh [--agents 10000] [--package-agents 1000] [--pgbench-seconds 20]
//   (uses ORLANE_TEST_DATABASE_URL or starts a cluster)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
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
#include "support/simulated_fleet.h"
#include "support/test_database.h"

namespace {

namespace asio = boost::asio;
using namespace orlane;
using Clock = std::chrono::steady_clock;

// Counts the refreshes that have ended, by their final log record; writes nothing.
class RefreshCounter : public logging::Handler {
 public:
  explicit RefreshCounter(std::size_t expected) : expected_(expected) {}
  bool Enabled(logging::Level level) const override { return level >= logging::Level::Info; }
  void Handle(const logging::Record& record) override {
    bool ended = record.message == "Finished updating server information" || record.message == "Failed to collect sysinfo";
    if (record.level == logging::Level::Error && record.message != "Failed to collect sysinfo") {
      std::lock_guard lock(mutex_);
      if (errors_.size() < 5) errors_.push_back(record.message);
    }
    if (!ended) return;
    std::lock_guard lock(mutex_);
    if (record.message == "Failed to collect sysinfo") ++failed_;
    if (++ended_ == expected_) done_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return ended_ >= expected_; });
  }
  std::size_t Failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }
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

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Inserts one server row per agent (with the given package partitions trigger state).
void InsertServers(const testing::TestDatabase& db, const std::vector<testing::SimulatedAgent>& agents) {
  for (std::size_t first = 0; first < agents.size(); first += 1000) {
    std::string sql =
        "insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, "
        "hostname, ram, uptime, status, auto_update, firewall_enabled, sync_firewall, last_reported, cost, "
        "billing_period, server_name, is_online) values ";
    for (std::size_t i = first; i < std::min(agents.size(), first + 1000); ++i) {
      const auto& a = agents[i];
      sql += (i == first ? "" : ",") + std::string("(") + Quoted(a.machine_id) + ",'sim'," + Quoted(a.endpoint.host) +
             "," + std::to_string(a.endpoint.port) + "," + Quoted(a.endpoint.token) + "," + Quoted(a.hostname) +
             ",0,0,0,true,false,false,0,0,0,'',false)";
    }
    db.Exec(sql);
  }
}

// The statements one refresh sends, for one representative answer, as a pgbench script. The
// machine is picked at random among the pgbench servers; each transaction writes a data point
// of its own.
std::string PgbenchScript(const background::sysinfo::SystemInformation& answer) {
  namespace refresh = database::refresh;
  namespace sysinfo = background::sysinfo;
  const std::string machine = "pgb-:n";
  const std::string point_id = "pgb-:n-:client_id-:dp";
  std::vector<database::pg::Statement> statements;
  statements.push_back(refresh::UpdateServerData(machine, answer.Hostname, answer.Ram, answer.Uptime));
  statements.push_back(refresh::DeleteInterfaces(machine));
  std::vector<database::Interface> interfaces;
  for (const auto& i : answer.Interfaces) {
    interfaces.push_back(sysinfo::ToDbInterface(i, machine));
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
  statements.push_back(refresh::InsertBlockDevices(devices));
  statements.push_back(refresh::DeleteCpus(machine));
  statements.push_back(refresh::InsertCpu(sysinfo::ToDbCpu(answer.Cpu, machine)));
  std::vector<database::CpuCore> cores;
  for (const auto& c : answer.Cpu.Cores) cores.push_back(sysinfo::ToDbCpuCore(c, 0));
  statements.push_back(refresh::InsertCoresOfLastCpu(cores));
  statements.push_back(refresh::InsertDataPoint(sysinfo::ToDbDataPoint(answer.DataPoint, point_id, machine)));
  for (const auto& c : answer.DataPoint.Cpus) statements.push_back(refresh::InsertCpuDataPoint(sysinfo::ToDbCpuDataPoint(c, point_id)));
  for (const auto& d : answer.DataPoint.Disks) statements.push_back(refresh::InsertDiskDataPoint(sysinfo::ToDbDiskDataPoint(d, point_id)));
  for (const auto& b : answer.DataPoint.BlockDevices) {
    statements.push_back(refresh::InsertBlockDeviceDataPoint(sysinfo::ToDbBlockDeviceDataPoint(b, point_id)));
  }

  std::string script = "\\set n random(1, 10000)\n\\set dp random(1, 1000000000000)\nbegin;\n";
  for (const auto& statement : statements) {
    std::string sql = statement.sql;
    for (std::size_t k = statement.params.size(); k >= 1; --k) {
      const auto& param = statement.params[k - 1];
      std::string placeholder = "$" + std::to_string(k);
      std::string value = param ? Quoted(*param) : "null";
      for (std::size_t at = sql.find(placeholder); at != std::string::npos; at = sql.find(placeholder, at + value.size())) {
        sql.replace(at, placeholder.size(), value);
      }
    }
    script += sql + ";\n";
  }
  return script + "commit;\n";
}

// pgbench with `clients` connections for `seconds`; its transactions per second.
double PgBench(const std::string& conninfo, const std::string& script, int clients, int seconds) {
  const std::string path = "/tmp/orlane-bench-fleet-refresh.sql";
  std::ofstream(path) << script;
  std::string command = "/usr/lib/postgresql/15/bin/pgbench -n -M simple -c " + std::to_string(clients) + " -j 2 -T " +
                        std::to_string(seconds) + " -f " + path + " \"" + conninfo + "\" 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[512];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) pclose(pipe);
  auto at = out.find("tps = ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "pgbench failed:\n%s\n", out.c_str());
    return 0;
  }
  return std::stod(out.substr(at + 6));
}

std::string Count(database::pg::Pool& pool, asio::io_context& io, const std::string& sql) {
  auto result = testing::RunCoroutine(io, pool.Query(sql));
  if (!result) return "error: " + result.error().Message();
  return std::string((*result)[0].Text(result->ColumnName(0)));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t agents = 10000;
  std::size_t package_agents = 1000;
  int pgbench_seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--agents") agents = std::stoul(argv[i + 1]);
    else if (arg == "--package-agents") package_agents = std::stoul(argv[i + 1]);
    else if (arg == "--pgbench-seconds") pgbench_seconds = std::stoi(argv[i + 1]);
  }

  testing::TestDatabase db;
  asio::io_context setup_io;
  auto created = testing::RunCoroutine(setup_io, database::SetupDatabase(setup_io.get_executor(),
                                                                         database::pg::PoolOptions{db.ConnectionString(), 1}));
  if (!created) {
    std::fprintf(stderr, "database: %s\n", created.error().Message().c_str());
    return 1;
  }
  (*created)->Close();

  asio::io_context io(2);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&io] { io.run(); });
  auto pool = *database::pg::Pool::Create(io.get_executor(), database::pg::PoolOptions{db.ConnectionString(), 16});
  pavilo::ServiceAccount account{"bench", "bench@example.invalid", "", ""};
  auto messaging = std::make_shared<pavilo::MessagingClient>(
      account, pavilo::MessagingOptions{"http://127.0.0.1:9/token", "http://127.0.0.1:9"},
      std::make_shared<http::HttpClient>(io.get_executor()));
  auto notifier = std::make_shared<pavilo::Notifier>(pool, messaging);
  auto counter = std::make_shared<RefreshCounter>(agents);
  logging::SetDefaultHandler(counter);

  // ---- one system information run ----
  testing::SimulatedFleet fleet({"--agents", std::to_string(agents), "--address", "127.70.0.1", "--port", "19140"});
  db.Exec("alter table servers disable trigger trg_create_package_partition");  // no package work here
  InsertServers(db, fleet.Agents());
  background::RefreshSysinfoJob sysinfo{pool, notifier};
  long rss_before = PeakResidentKiB();
  auto started = Clock::now();
  asio::co_spawn(io, sysinfo.Run(), asio::detached);
  counter->Wait();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  long rss_peak = PeakResidentKiB();

  asio::io_context count_io;
  auto count_pool = *database::pg::Pool::Create(count_io.get_executor(), database::pg::PoolOptions{db.ConnectionString(), 1});
  std::printf("system information run over %zu agents: %.1f s, %.0f refreshes/s, %zu failed\n", agents, seconds,
              static_cast<double>(agents) / seconds, counter->Failed());
  std::printf("  peak resident memory: %.1f MiB (%.1f MiB before the run)\n", rss_peak / 1024.0, rss_before / 1024.0);
  for (const char* table : {"data_point", "cpu_data_point", "disk_data_point", "block_device_data_point", "interfaces",
                            "addresses", "partitions", "block_devices", "cpus", "cpu_cores", "operating_systems"}) {
    std::printf("  rows %-24s %s\n", table, Count(*count_pool, count_io, std::string("select count(*) from ") + table).c_str());
  }
  std::printf("  servers online: %s\n", Count(*count_pool, count_io, "select count(*) from servers where is_online").c_str());
  for (const std::string& error : counter->Errors()) std::printf("  logged error: %s\n", error.c_str());

  // ---- pgbench, the same statements per refresh ----
  std::string pgb_servers =
      "insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, hostname, "
      "ram, uptime, status, auto_update, firewall_enabled, sync_firewall, last_reported, cost, billing_period, "
      "server_name, is_online) select 'pgb-' || i, 'pgb', 'pgb-' || i, 1, 'pgb-' || i, 'pgb', 0, 0, 0, false, false, "
      "false, 0, 0, 0, '', true from generate_series(1, 10000) i";
  db.Exec(pgb_servers);
  auto answer = testing::RunCoroutine(count_io, sysinfo.collectInfo(database::Server{.CommunicationHost = fleet.Agent(0).endpoint.host,
                                                                                      .CommunicationPort = fleet.Agent(0).endpoint.port,
                                                                                      .CommunicationToken = fleet.Agent(0).endpoint.token},
                                                                     "V3"));
  if (answer) {
    double tps = PgBench(db.ConnectionString(), PgbenchScript(*answer), 16, pgbench_seconds);
    std::printf("pgbench, the same statements per refresh, 16 clients, %d s: %.0f refreshes/s (%.2f ms each per client)\n",
                pgbench_seconds, tps, tps > 0 ? 16000.0 / tps : 0.0);
  }

  // ---- one package run, on a database of its own ----
  if (package_agents > 0) {
    testing::TestDatabase package_db;
    auto package_pool = testing::RunCoroutine(
        count_io, database::SetupDatabase(io.get_executor(), database::pg::PoolOptions{package_db.ConnectionString(), 16}));
    if (!package_pool) {
      std::fprintf(stderr, "database: %s\n", package_pool.error().Message().c_str());
      return 1;
    }
    testing::SimulatedFleet package_fleet(
        {"--agents", std::to_string(package_agents), "--address", "127.72.0.1", "--port", "19141", "--step-delay", "0"});
    auto inserting = Clock::now();
    InsertServers(package_db, package_fleet.Agents());
    double insert_seconds = std::chrono::duration<double>(Clock::now() - inserting).count();
    background::RefreshPackagesJob packages{*package_pool, notifier, std::make_shared<mailer::Mailer>(1)};
    std::promise<void> done;
    auto begun = Clock::now();
    asio::co_spawn(io, packages.Run(), [&done](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    double package_seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    std::printf("package run over %zu agents (automatic updates on): %.1f s, %.1f servers/s (inserting the rows "
                "with their partitions before: %.1f s)\n",
                package_agents, package_seconds, static_cast<double>(package_agents) / package_seconds, insert_seconds);
    auto package_count = *database::pg::Pool::Create(count_io.get_executor(),
                                                     database::pg::PoolOptions{package_db.ConnectionString(), 1});
    std::printf("  packages stored: %s, transaction log lines: %s, servers online: %s\n",
                Count(*package_count, count_io, "select count(*) from packages").c_str(),
                Count(*package_count, count_io, "select count(*) from log_entries").c_str(),
                Count(*package_count, count_io, "select count(*) from servers where is_online").c_str());
  }

  logging::SetDefaultHandler(nullptr);
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
