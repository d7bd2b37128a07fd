// The server through faults around it: a PostgreSQL that an administrator shuts down and starts
// again, agents that misbehave, and a process killed in the middle of its work.

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/migrate.h"
#include "support/api_server_test.h"
#include "support/event_stream_client.h"
#include "support/proc_stats.h"
#include "support/server_process.h"
#include "support/simulated_fleet.h"
#include "support/test_database.h"
#include "support/test_peers.h"
#include "support/time_limits.h"

namespace orlane {
namespace {

using namespace std::chrono_literals;

constexpr int kAgents = 12;
constexpr int kSlowAgents = 6;  // the first ones: they answer after the database has gone

// Calls the server list every 100 ms on a thread of its own and keeps each answer's status and
// time, until Stop().
class ListPoller {
 public:
  ListPoller(std::string url, std::string authorization)
      : url_(std::move(url)), authorization_(std::move(authorization)), thread_([this] { Poll(); }) {}
  ~ListPoller() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Statuses since the last call (0: the call failed without an answer).
  std::vector<int> TakeStatuses() {
    std::lock_guard lock(mutex_);
    return std::exchange(statuses_, {});
  }
  std::chrono::milliseconds Longest() {
    std::lock_guard lock(mutex_);
    return longest_;
  }

 private:
  void Poll() {
    while (!stop_) {
      const auto start = std::chrono::steady_clock::now();
      int status = 0;
      try {
        status = test::SendHttp("GET", url_, {{"Authorization", authorization_}}).status;
      } catch (const std::exception&) {
      }
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      {
        std::lock_guard lock(mutex_);
        statuses_.push_back(status);
        longest_ = std::max(longest_, took);
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  std::string url_;
  std::string authorization_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> statuses_;
  std::chrono::milliseconds longest_{0};
  std::thread thread_;
};

int Count(const testing::TestDatabase& db, const std::string& sql) { return std::stoi(db.Scalar(sql)); }

// Brings the database to the current schema, so that rows can be put in place before the server starts.
void Migrate(const testing::TestDatabase& db) {
  boost::asio::io_context io;
  auto migrated = testing::RunCoroutine(
      io, database::SetupDatabase(io.get_executor(), database::pg::PoolOptions{db.ConnectionString(), 1}));
  ASSERT_TRUE(migrated) << migrated.error().Message();
}

// The rows of the fleet's first `count` agents, online.
void InsertAgents(const testing::TestDatabase& db, const testing::SimulatedFleet& fleet, int count) {
  for (int i = 0; i < count; ++i) {
    const auto& agent = fleet.Agent(i);
    test::InsertServerRow(db, agent.machine_id, agent.hostname, agent.endpoint.host, agent.endpoint.port,
                          agent.endpoint.token, std::nullopt, std::nullopt, true);
  }
  db.Exec("delete from operating_systems");  // so that a stored refresh is told apart from none
}

// Servers whose stored refresh is partial: a data point without processor values, or inventory
// and data points that do not come together.
int HalfWrittenRefreshes(const testing::TestDatabase& db) {
  return Count(db,
               "select count(*) from servers s where"
               " (exists (select 1 from data_point d where d.server_id = s.machine_id)) <>"
               " (exists (select 1 from operating_systems o where o.server_id = s.machine_id))"
               " or (exists (select 1 from data_point d where d.server_id = s.machine_id)) <>"
               " (exists (select 1 from cpus c where c.server_id = s.machine_id))") +
         Count(db,
               "select count(*) from data_point d where not exists "
               "(select 1 from cpu_data_point c where c.data_point_id = d.id)");
}

TEST(DatabaseRestartE2E, ServerRecoversWithoutARestartAndNoRefreshIsHalfWritten) {
  testing::OwnCluster cluster;
  ASSERT_FALSE(cluster.Url().empty());
  testing::TestDatabase db(cluster.Url());
  Migrate(db);
  test::TestIdentityProvider idp;
  test::RelayFake relay;
  testing::SimulatedFleet fleet({"--agents", std::to_string(kAgents + 1), "--port", "0", "--address", "127.68.0.1",
                                 "--step-delay", "1", "--fault", "slow=0-" + std::to_string(kSlowAgents - 1),
                                 "--slow-delay", "3000"});
  InsertAgents(db, fleet, kAgents);

  test::ServerProcess server(test::ServerEnvironment(db, idp, relay));
  ListPoller poller(server.Url("/api/management/server"), "Bearer " + idp.AccessToken());

  // The quick agents are stored; the slow ones are still being asked when the database goes.
  for (int i = kSlowAgents; i < kAgents; ++i) {
    ASSERT_TRUE(server.WaitForLog("msg=\"Finished updating server information\" server=" + fleet.Agent(i).hostname));
  }
  cluster.ShutDown();
  poller.TakeStatuses();
  // The slow agents answer now, with the database away; their refreshes end without a store.
  for (int i = 0; i < kSlowAgents; ++i) {
    EXPECT_TRUE(server.WaitForLog("msg=\"Finished updating server information\" server=" + fleet.Agent(i).hostname));
  }
  const auto during_outage = poller.TakeStatuses();
  EXPECT_FALSE(during_outage.empty());
  EXPECT_TRUE(std::all_of(during_outage.begin(), during_outage.end(), [](int s) { return s == 500; }))
      << "without the database the list fails at once";

  cluster.StartAgain();
  const bool recovered = test::WaitUntil(
      [&poller] {
        const auto statuses = poller.TakeStatuses();
        return std::find(statuses.begin(), statuses.end(), 200) != statuses.end();
      },
      15s, 200ms);
  EXPECT_TRUE(recovered) << "the server answers again once the database is back";
  poller.Stop();
  EXPECT_LT(poller.Longest(), 5s) << "no request waits for the database to come back";

  // Each refresh was stored whole or not at all: a server has its inventory and its data point
  // together, and the slow ones have neither.
  for (int i = 0; i < kAgents; ++i) {
    const std::string id = "'" + fleet.Agent(i).machine_id + "'";
    SCOPED_TRACE(fleet.Agent(i).hostname);
    const int points = Count(db, "select count(*) from data_point where server_id = " + id);
    const int systems = Count(db, "select count(*) from operating_systems where server_id = " + id);
    const int cpus = Count(db, "select count(*) from cpus where server_id = " + id);
    if (i < kSlowAgents) {
      EXPECT_EQ(points + systems + cpus, 0);
    } else {
      EXPECT_EQ(points, 1);
      EXPECT_EQ(systems, 1);
      EXPECT_GT(cpus, 0);
    }
  }
  EXPECT_EQ(HalfWrittenRefreshes(db), 0);

  // Refreshes store again: an enrolment refreshes the new agent before it answers.
  const auto& fresh = fleet.Agent(kAgents);
  auto enrolled = test::SendHttp(
      "POST", server.Url("/api/server/enroll"), {{"Authorization", std::string("Bearer ") + test::kRegistrationKey}},
      "{\"machineId\":\"" + fresh.machine_id + "\",\"hoster\":\"sim\",\"communicationToken\":\"" +
          fresh.endpoint.token + "\",\"quilletHost\":\"" + fresh.endpoint.host +
          "\",\"quilletPort\":" + std::to_string(fresh.endpoint.port) + "}");
  EXPECT_EQ(enrolled.status, 204) << enrolled.body;
  EXPECT_EQ(Count(db, "select count(*) from data_point where server_id = '" + fresh.machine_id + "'"), 1);
}

TEST(FaultyAgentsE2E, OthersAreRefreshedAndNoAgentConnectionOutlivesTheLimits) {
  // Agents 0 to 3 behave; each of the others has one fault. The long line is one the server
  // reads (2 MiB of garbage before the answer); bench/fault-scenarios.sh sends 100 MiB and more.
  const std::vector<std::string> faults = {"never-answer", "close",     "bad-status",
                                           "bad-json",     "long-line", "drop-stream"};
  constexpr int kHealthy = 4;
  const int agents = kHealthy + static_cast<int>(faults.size());
  std::vector<std::string> options = {
      "--agents", std::to_string(agents), "--port", "0",           "--address", "127.58.0.1", "--step-delay",
      "1",        "--journal-interval",   "50",     "--long-line", "2097152"};
  for (std::size_t i = 0; i < faults.size(); ++i) {
    options.insert(options.end(), {"--fault", faults[i] + "=" + std::to_string(kHealthy + i)});
  }
  testing::TestDatabase db;
  Migrate(db);
  test::TestIdentityProvider idp;
  test::RelayFake relay;
  testing::SimulatedFleet fleet(options);
  InsertAgents(db, fleet, agents);
  const testing::SimulatedAgent& dropping = fleet.Agent(agents - 1);
  db.Exec("update servers set auto_update = true where machine_id = '" + dropping.machine_id + "'");

  auto environment = test::ServerEnvironment(db, idp, relay);
  environment["QUILLET_SILENCE_TIMEOUT"] = "1";
  environment["PACKAGE_REFRESH_CONCURRENCY"] = "2";
  test::ServerProcess server(environment);
  const std::string authorization = "Bearer " + idp.AccessToken();
  auto follow = [&](const testing::SimulatedAgent& agent) {
    const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", authorization}};
    return std::make_unique<test::EventStreamClient>(
        server.Url("/api/streaming/server/" + agent.machine_id + "/systemctl/ssh.service/logs"), headers);
  };
  auto endless = follow(fleet.Agent(0));
  auto dropped = follow(dropping);

  // Every agent that answers is refreshed (drop-stream only affects streams); each of the others
  // fails once its fault is seen or its silence limit has passed, under both protocol versions.
  for (int i = 0; i < agents; ++i) {
    const bool answers = i < kHealthy || i == agents - 1;
    SCOPED_TRACE(fleet.Agent(i).hostname);
    EXPECT_TRUE(server.WaitForLog(
        std::string(answers ? "msg=\"Finished updating server information\"" : "msg=\"Failed to collect sysinfo\"") +
        " server=" + fleet.Agent(i).hostname));
    const std::string id = "'" + fleet.Agent(i).machine_id + "'";
    EXPECT_EQ(Count(db, "select count(*) from data_point where server_id = " + id), answers ? 1 : 0);
  }
  EXPECT_TRUE(server.WaitForLog("msg=\"Finished refreshing packages\""));
  EXPECT_EQ(db.Scalar("select status from servers where machine_id = '" + dropping.machine_id + "'"), "0")
      << "an update stream that stops halfway ends the package work";

  // The journal of the dropping agent ends with the agent's stream; the other runs until the
  // browser leaves.
  int dropped_events = 0;
  while (dropped->NextEvent()) ++dropped_events;
  EXPECT_TRUE(dropped->Ended());
  EXPECT_EQ(dropped_events, 15);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(endless->NextEvent()) << "event " << i;
  EXPECT_FALSE(endless->Ended());
  endless->Close();

  // Nothing of the faulty agents is held: no connection to any agent outlives the limits.
  auto agent_connections = [&] {
    int open = 0;
    for (const auto& agent : fleet.Agents()) open += test::OpenConnectionsTo(agent.endpoint.host, agent.endpoint.port);
    return open;
  };
  EXPECT_TRUE(test::WaitUntil([&] { return agent_connections() == 0; }, 5s, 50ms))
      << agent_connections() << " connections to agents are still open";
  EXPECT_EQ(test::SendHttp("GET", server.Url("/api/management/server"), {{"Authorization", authorization}}).status,
            200);
}

// The fleet of the killed-server scenario: 200 agents in the suite; bench/fault-scenarios.sh runs
// the same test at fleet scale with ORLANE_KILLED_SERVER_AGENTS (at least 2).
int KilledServerFleet() {
  const char* value = std::getenv("ORLANE_KILLED_SERVER_AGENTS");
  return value == nullptr ? 200 : std::max(2, std::atoi(value));
}

TEST(KilledServerE2E, RestartsConsistentResetsInterruptedPackageWorkAndRefreshesAgain) {
  const int kFleet = KilledServerFleet();
  testing::TestDatabase db;
  Migrate(db);
  test::TestIdentityProvider idp;
  test::RelayFake relay;
  // Slow transaction output, so that the update below is still running when the process dies,
  // and a second half of the fleet that answers late, so that the refresh at start is too.
  testing::SimulatedFleet fleet(
      {"--agents", std::to_string(kFleet), "--port", "0", "--address", "127.69.0.1", "--step-delay", "500", "--fault",
       "slow=" + std::to_string(kFleet / 2) + "-" + std::to_string(kFleet - 1), "--slow-delay", "5000"});
  InsertAgents(db, fleet, kFleet);
  const std::string first = "'" + fleet.Agent(0).machine_id + "'";

  auto server = std::make_unique<test::ServerProcess>(test::ServerEnvironment(db, idp, relay));
  auto update =
      test::SendHttp("PUT", server->Url("/api/management/server/" + fleet.Agent(0).machine_id + "/package/transaction"),
                     {{"Authorization", "Bearer " + idp.AccessToken()}}, R"({"update":true})");
  ASSERT_EQ(update.status, 202) << update.body;
  ASSERT_TRUE(server->WaitForLog("msg=\"Finished updating server information\""));
  ASSERT_TRUE(test::WaitUntil(
      [&] { return db.Scalar("select status from servers where machine_id = " + first) == "2"; }, 10s, 20ms))
      << "the update did not start";
  ASSERT_EQ(kill(server->Pid(), SIGKILL), 0);
  server.reset();

  const int refreshed_before_kill = Count(db, "select count(distinct server_id) from data_point");
  RecordProperty("agents", kFleet);
  RecordProperty("refreshed_before_kill", refreshed_before_kill);
  EXPECT_LT(refreshed_before_kill, kFleet) << "killed in the middle";
  EXPECT_EQ(HalfWrittenRefreshes(db), 0);
  EXPECT_EQ(db.Scalar("select status from servers where machine_id = " + first), "2");

  const auto restarted = std::chrono::steady_clock::now();
  server = std::make_unique<test::ServerProcess>(test::ServerEnvironment(db, idp, relay));
  EXPECT_TRUE(server->WaitForLog("msg=\"Package work was interrupted by a stop of the server\" server=" +
                                 fleet.Agent(0).hostname));
  EXPECT_EQ(db.Scalar("select count(*) from servers where status <> 0"), "0");
  const bool refreshed =
      test::WaitUntil([&] { return Count(db, "select count(distinct server_id) from data_point") == kFleet; },
                      std::max<std::chrono::milliseconds>(60s, kFleet * 60ms), 200ms);
  RecordProperty(
      "refresh_after_restart_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted).count()));
  EXPECT_TRUE(refreshed) << "the next refresh completes: "
                         << Count(db, "select count(distinct server_id) from data_point") << " of " << kFleet;
  EXPECT_EQ(HalfWrittenRefreshes(db), 0);
}

}  // namespace
}  // namespace orlane
