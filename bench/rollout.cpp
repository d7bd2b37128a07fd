// Rollout benchmark: one rollout of every package update over a quillet-sim fleet (10,000
// agents by default) in waves, driven by the server's own RolloutRunner on two event-loop threads
// and a pool of 16 connections, as an instance runs it. Prints the processor time this process
// spent per server updated (user and system, from getrusage), the wall time and the peak resident
// memory of this process (VmHWM), beside the load average.
//
// With --window-opens-in, the group gets a daily maintenance window (UTC) that opens at the first
// full minute at least that many seconds later: the runner first waits for it, and the benchmark
// prints what that wait cost (processor time of this process, transactions of the database).
//
//   build/bin/bench_rollout [--agents 10000] [--wave-size 1000] [--concurrency 64] [--window-opens-in 60]
//   (uses ORLANE_TEST_DATABASE_URL or starts a cluster; quillet-sim from build/bin)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "background/rollouts.h"
#include "database/migrate.h"
#include "database/rollouts.h"
#include "logging/log.h"
#include "support/bench_process.h"
#include "support/simulated_fleet.h"
#include "support/test_database.h"

namespace {

namespace asio = boost::asio;
using namespace orlane;
using orlane::test::Await;
using orlane::test::LoadAverages;
using orlane::test::PeakResidentKiB;
using orlane::test::ProcessorSeconds;
using orlane::test::RaiseOpenFileLimit;
using Steady = std::chrono::steady_clock;

double SecondsSince(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The agents as online servers with the tag role=bench, 1,000 rows a statement.
void InsertServers(const orlane::testing::TestDatabase& db,
                   const std::vector<orlane::testing::SimulatedAgent>& agents) {
  for (std::size_t first = 0; first < agents.size(); first += 1000) {
    std::string sql =
        "insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, "
        "hostname, ram, uptime, status, auto_update, firewall_enabled, sync_firewall, last_reported, cost, "
        "billing_period, server_name, is_online) values ";
    for (std::size_t i = first; i < std::min(agents.size(), first + 1000); ++i) {
      const auto& a = agents[i];
      sql += i == first ? "(" : ",(";
      sql += Quoted(a.machine_id) + ",'sim'," + Quoted(a.endpoint.host) + "," + std::to_string(a.endpoint.port) + "," +
             Quoted(a.endpoint.token) + "," + Quoted(a.hostname) + ",0,0,0,false,false,false,0,0,0,'',true)";
    }
    db.Exec(sql);
  }
  db.Exec("insert into server_tags (server_id, key, value) select machine_id, 'role', 'bench' from servers");
}

asio::awaitable<std::string> CountOf(database::pg::Pool& pool, std::string sql) {
  auto result = co_await pool.Query(sql);
  if (!result) co_return "error: " + result.error().Message();
  co_return std::string((*result)[0].Text(result->ColumnName(0)));
}

// Writes warnings and errors only, the first 20 of them: a line per server would be the cost
// measured.
class Warnings : public logging::Handler {
 public:
  bool Enabled(logging::Level level) const override { return level >= logging::Level::Warn; }
  void Handle(const logging::Record& record) override {
    if (written_++ < 20) std::fprintf(stderr, "log: %s\n", record.message.c_str());
  }

 private:
  std::atomic<int> written_{0};
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t agents = 10000;
  std::int64_t wave_size = 1000;
  std::size_t concurrency = 64;
  std::chrono::seconds window_opens_in{0};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--agents") {
      agents = std::stoul(argv[i + 1]);
    } else if (arg == "--wave-size") {
      wave_size = std::stoll(argv[i + 1]);
    } else if (arg == "--concurrency") {
      concurrency = std::stoul(argv[i + 1]);
    } else if (arg == "--window-opens-in") {
      window_opens_in = std::chrono::seconds(std::stol(argv[i + 1]));
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  RaiseOpenFileLimit();
  logging::SetDefaultHandler(std::make_shared<Warnings>());

  asio::io_context io(2);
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

  const auto starting = Steady::now();
  orlane::testing::SimulatedFleet fleet({"--agents", std::to_string(agents), "--address", "127.74.0.1", "--port",
                                         "19142", "--step-delay", "0", "--threads", "2"});
  std::printf("quillet-sim with %zu agents listening after %.1f s (%s)\n", agents, SecondsSince(starting),
              LoadAverages().c_str());
  InsertServers(db, fleet.Agents());
  const std::string group = db.Scalar(
      "insert into server_groups (name, all_of) values ('bench', '[{\"key\":\"role\",\"value\":\"bench\"}]') "
      "returning id");

  database::RolloutPlan plan;
  plan.group_id = std::stoll(group);
  plan.first_wave_percent = 1;
  plan.wave_size = wave_size;
  plan.max_failures = static_cast<std::int64_t>(agents);
  auto id = Await(io, database::CreateRollout(*pool, plan, "bench"));
  if (!id) {
    std::fprintf(stderr, "rollout: %s\n", id.error().Message().c_str());
    return 1;
  }
  std::optional<std::chrono::system_clock::time_point> opening;
  if (window_opens_in.count() > 0) {
    opening = std::chrono::ceil<std::chrono::minutes>(std::chrono::system_clock::now() + window_opens_in);
    const auto minute = std::chrono::duration_cast<std::chrono::minutes>(opening->time_since_epoch()).count() % 1440;
    db.Exec("insert into group_windows (group_id, time_zone, days, start_minute, end_minute) values (" + group +
            ", 'UTC', '[\"mon\",\"tue\",\"wed\",\"thu\",\"fri\",\"sat\",\"sun\"]', " + std::to_string(minute) + ", " +
            std::to_string((minute + 600) % 1440) + ")");
  }
  background::RolloutRunner runner{pool, std::make_shared<background::SystemClock>(), std::chrono::milliseconds(200),
                                   concurrency};
  const long rss_before = PeakResidentKiB();
  const double cpu_before = ProcessorSeconds();
  const auto started = Steady::now();
  if (auto taken = Await(io, database::TakeOverRollout(*pool, pool->Instance())); !taken || *taken != *id) {
    std::fprintf(stderr, "the rollout could not be taken up\n");
    return 1;
  }
  // What the wait for the window cost, sampled when it opens.
  std::thread waited;
  if (opening) {
    const std::string transactions = "select xact_commit from pg_stat_database where datname = current_database()";
    waited =
        std::thread([&db, opening, transactions, before = std::stoll(db.Scalar(transactions)), cpu_before, started] {
          std::this_thread::sleep_until(*opening);
          const double cpu = ProcessorSeconds() - cpu_before;
          std::printf(
              "  waiting for the window (%.0f s): processor time of this process %.3f s, %lld database "
              "transactions (%s)\n",
              SecondsSince(started), cpu, std::stoll(db.Scalar(transactions)) - before, LoadAverages().c_str());
        });
  }
  Await(io, runner.Drive(*id));
  if (waited.joinable()) waited.join();
  const double seconds = SecondsSince(started);
  const double cpu = ProcessorSeconds() - cpu_before;
  const long rss_peak = PeakResidentKiB();

  const std::string done =
      Await(io, CountOf(*pool, "select count(*) from rollout_servers where rollout_id = " + std::to_string(*id) +
                                   " and state = 'done'"));
  const double updated = std::max(1.0, std::stod(done.rfind("error", 0) == 0 ? "0" : done));
  std::printf("rollout over %zu agents (first wave 1%%, waves of %lld, %zu at once): %s, %.1f s, %.0f servers/s (%s)\n",
              agents, static_cast<long long>(wave_size), concurrency,
              Await(io, CountOf(*pool, "select state from rollouts where id = " + std::to_string(*id))).c_str(),
              seconds, updated / seconds, LoadAverages().c_str());
  std::printf("  servers done: %s, failed: %s, transaction log lines: %s\n", done.c_str(),
              Await(io, CountOf(*pool, "select count(*) from rollout_servers where state = 'failed'")).c_str(),
              Await(io, CountOf(*pool, "select count(*) from log_entries")).c_str());
  std::printf("  processor time of this process: %.2f s, %.2f ms per server updated\n", cpu, cpu * 1000.0 / updated);
  std::printf("  peak resident memory of this process: %.1f MiB (%.1f MiB before the rollout); quillet-sim: %.1f MiB\n",
              rss_peak / 1024.0, rss_before / 1024.0, fleet.ResidentBytes() / 1048576.0);

  logging::SetDefaultHandler(nullptr);
  pool->Close();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
