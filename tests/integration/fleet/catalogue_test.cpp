/*
 * Exercises the fleet operations on units, journals, firewalls, power and packages over real
 * loopback connections, and checks the returned status, the rows left in the database and often
 * the exact request. The other end is either a simulated fleet, which acts like working or faulty
 * agents, or a scripted agent, which sends a fixed answer and records what it received. Operations
 * run on the loop that Run() drives, scripted agents on a second loop with its own thread.
 * Scripted agents therefore have to exist before StartAgents(), as a loop without work returns at
 * once, and JoinAgents() ends that thread.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "database/packages.h"
#include "database/servers.h"
#include "fleet/firewall.h"
#include "fleet/packages.h"
#include "fleet/systemctl.h"
#include "fleet/systemmanagement.h"
#include "protocol/messages.h"
#include "support/scoped_env.h"
#include "support/simulated_fleet.h"
#include "support/test_database.h"
#include "unit/protocol/scripted_agent.h"
#include "util/json.h"

namespace orlane::fleet {
namespace {

using asio::ip::tcp;
using protocol::testing::ScriptedAgent;

// Agents 0 and 2 behave, agent 1 answers with a malformed status line.
std::vector<std::string> FleetOptions() {
  // The index in the fault option is the one passed to Agent(). Tests take host and port from the
  // agent's endpoint, so none depends on a fixed port.
  return {"--agents", "3", "--port", "0", "--address", "127.62.0.1", "--fault", "bad-status=1", "--step-delay", "0"};
}

// Adds to the database fixture what the tests share: the agents' loop and thread, unique loopback
// addresses, and short ways to read back rows.
class CatalogueTest : public orlane::testing::DatabaseTest {
 protected:
  // GoogleTest calls this after a failed ASSERT too. A std::thread that is still joinable when
  // destroyed would terminate the whole test program.
  void TearDown() override { JoinAgents(/*stop=*/true); }

  // Scripted agents run on a loop and thread of their own, beside the loop that Run() drives.
  void StartAgents() {
    // run() returns once the loop has no work left, which is what lets JoinAgents(false) finish
    // when the last agent is done.
    agent_thread_ = std::thread([this] { agent_io_.run(); });
  }
  // Waits until the agents have ended their connections; with stop, ends those still waiting for one.
  void JoinAgents(bool stop) {
    // Without stop, an agent that nobody contacts would keep run() waiting for a connection and
    // the join would not return.
    if (stop) agent_io_.stop();
    // Not joinable when no agents were started or a test has joined already, so the call from
    // TearDown does no harm then.
    if (agent_thread_.joinable()) agent_thread_.join();
  }

  // Reads the row afresh, because the operations change the database and not the test's copy of
  // the server. The outer check is for a failed query, the inner one for a missing row; both
  // throw, since ASSERT cannot be used in a function that returns a value.
  database::Server Stored(const std::string& machine_id) {
    auto server = Run(database::GetServer(*pool_, machine_id));
    if (!server) throw std::runtime_error(server.error().Message());
    if (!*server) throw std::runtime_error("no server " + machine_id);
    return **server;
  }

  // Returns the first column of the first row as PostgreSQL's text, so true reads "t" and counts
  // are strings. No row gives an empty string.
  std::string Scalar(const std::string& sql) {
    auto result = Run(pool_->Query(sql));
    EXPECT_TRUE(result) << result.error().Message();
    return result->RowCount() > 0 ? std::string((*result)[0].Text(result->ColumnName(0))) : std::string();
  }

  // Lets the system pick a free port and gives it back when the acceptor is destroyed on return,
  // so a connection to it is refused. The host is new as well, so no agent of the test listens
  // there.
  protocol::AgentEndpoint ClosedPort() {
    const std::string host = NextHost();
    tcp::acceptor probe(io_, tcp::endpoint(asio::ip::make_address(host), 0));
    return protocol::AgentEndpoint{host, probe.local_endpoint().port(), ""};
  }

  // An address of its own for each agent: the servers' communication hosts are unique.
  std::string NextHost() { return "127.63.0." + std::to_string(++hosts_); }

  // Declared before the scripted agents, and so destroyed after them: they are built on this loop.
  asio::io_context agent_io_;
  std::thread agent_thread_;
  // Agents that a table of cases scripts: they outlive the test body until TearDown has joined
  // their thread, however the body ends.
  std::vector<std::unique_ptr<ScriptedAgent>> scripted_agents_;
  int hosts_ = 0;
};

// The rule the table shows: success leaves the online flag as it was, an answer that cannot be
// parsed proves the agent is there and sets it, and a network error clears it. The starting values
// are chosen so that a wrong change would show.
TEST_F(CatalogueTest, UnitCommandsApplyTheOnlineRule) {
  orlane::testing::SimulatedFleet fleet(FleetOptions());
  struct Case {
    const char* name;
    protocol::AgentEndpoint agent;
    std::string unit;
    bool online_before;
    std::optional<std::string> error;
    bool online_after;
  };
  const std::vector<Case> cases = {
      {"answered", fleet.Agent(0).endpoint, "nginx.service", false, std::nullopt, false},
      {"unknown unit still parses", fleet.Agent(2).endpoint, "nope.service", false, std::nullopt, false},
      {"malformed status line", fleet.Agent(1).endpoint, "nginx.service", false, "invalid response line", true},
      {"connection refused", ClosedPort(), "nginx.service", true, std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    database::Server server = AddServer("unit-" + std::to_string(n++), {.agent = c.agent, .online = c.online_before});
    util::Status status = Run(RestartUnit(*pool_, server, c.unit));
    // This case is picked by its name, as it has no error text in the table; the kind of error is
    // checked instead.
    if (std::string(c.name) == "connection refused") {
      ASSERT_FALSE(status) << c.name;
      EXPECT_TRUE(status.error().IsNetwork()) << c.name;
    } else if (c.error) {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().Message(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(status) << c.name << ": " << status.error().Message();
    }
    EXPECT_EQ(Stored(server.MachineId).IsOnline, c.online_after) << c.name;
  }
}

// Starts and stops units first, then expects the list from the same agent to show the result.
TEST_F(CatalogueTest, UnitsAndJournalsFromTheAgent) {
  orlane::testing::SimulatedFleet fleet(FleetOptions());
  database::Server server = AddServer("units", {.agent = fleet.Agent(0).endpoint});
  ASSERT_TRUE(Run(StartUnit(*pool_, server, "docker.service")));
  ASSERT_TRUE(Run(StopUnit(*pool_, server, "nginx.service")));
  ASSERT_TRUE(Run(DisableUnit(*pool_, server, "nginx.service")));
  auto units = Run(ListUnits(*pool_, server));
  ASSERT_TRUE(units) << units.error().Message();
  std::map<std::string, protocol::SystemdUnit> by_name;
  for (const protocol::SystemdUnit& unit : *units) by_name[unit.Name] = unit;
  // at() throws for a missing unit. With operator[] a missing one would appear as a default unit
  // and could pass the two checks for false.
  EXPECT_TRUE(by_name.at("docker.service").Running);
  EXPECT_FALSE(by_name.at("nginx.service").Running);
  EXPECT_FALSE(by_name.at("nginx.service").Enabled);

  auto journal = Run(GetUnitLogs(*pool_, server, "nginx.service"));
  ASSERT_TRUE(journal) << journal.error().Message();
  // front() and back() need at least one entry.
  ASSERT_FALSE(journal->empty());
  // The journal comes oldest entry first.
  EXPECT_LE(journal->front().Timestamp, journal->back().Timestamp);
  EXPECT_FALSE(journal->front().Message.empty());
}

TEST_F(CatalogueTest, JournalRequestCarriesStreamThenUnit) {
  // The answer is a status line and a JSON body; false means the agent does not hold the
  // connection open afterwards.
  ScriptedAgent agent(agent_io_,
                      "200 OK\n[{\"timestamp\":\"2026-01-02T03:04:05.5Z\",\"priority\":6,\"message\":\"hi\"}]\n", false,
                      NextHost());
  StartAgents();
  database::Server server = AddServer("journal", {.agent = protocol::AgentEndpoint{agent.Host(), agent.Port(), ""}});
  auto journal = Run(GetUnitLogs(*pool_, server, "a<b>.service"));
  // Waits for the agent's thread to end, after which the recorded request is complete and no
  // longer written to.
  JoinAgents(false);
  ASSERT_TRUE(journal) << journal.error().Message();
  // The token is derived from the machine id given to AddServer, although the endpoint's own third
  // field is empty.
  EXPECT_EQ(agent.Received(),
            "SYSTEMCTL LOGS V2\nToken: token-journal\n\n{\"stream\":false,\"unit\":\"a\\u003cb\\u003e.service\"}\n");
  ASSERT_EQ(journal->size(), 1u);
  EXPECT_EQ(journal->at(0).Message, "hi");
}

TEST_F(CatalogueTest, FollowedJournalClosesTheAgentConnectionWhenTheConsumerGoesAway) {
  const std::string entry = R"({"timestamp":"2026-01-02T03:04:05Z","priority":6,"message":"first"})";
  // After the 202 come two frames. The first does not parse and has to be skipped without ending
  // the stream, so the first entry taken is the second frame's. The agent then holds the
  // connection open, which leaves the closing to the client.
  ScriptedAgent agent(agent_io_, "202 STREAM\n\n\n203 STREAMING\n\nnot an entry\n\n203 STREAMING\n\n" + entry + "\n\n",
                      /*hold_open=*/true, NextHost());
  StartAgents();
  database::Server server = AddServer("follow", {.agent = protocol::AgentEndpoint{agent.Host(), agent.Port(), ""}});
  std::vector<std::string> taken;
  Run([&]() -> asio::awaitable<void> {
    // The stream gets the same context, so Cancel() below reaches it.
    auto ctx = std::make_shared<protocol::Context>(io_.get_executor());
    JournalStream stream = StreamUnitLogs(io_.get_executor(), server, "nginx.service", ctx);
    // as_tuple hands back the error code as a value; without it a closed channel would throw.
    auto [ec, first] = co_await stream.entries->async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) taken.push_back(first.Message);
    // The browser goes away: no more entries are taken.
    ctx->Cancel();
    // Waits for the stream's own work to end before the context and the channel go out of scope.
    co_await stream.done.Wait();
  }());
  // Joins without stopping the loop, so the agent gets the time to notice the client's close that
  // is checked below.
  JoinAgents(false);
  EXPECT_EQ(taken, std::vector<std::string>{"first"});
  EXPECT_TRUE(agent.SawClientClose());
}

TEST_F(CatalogueTest, FirewallUpdatePushesTheStoredRules) {
  struct Case {
    const char* name;
    std::string setup;
    std::string answer;
    std::string body;
    std::optional<std::string> error;
  };
  // In the second case the rule of server "other" must not be sent, and the body is left empty
  // because the database assigns the rule ids. Its rows name fw-1, so the case has to stay at
  // index 1.
  const std::vector<Case> cases = {
      {"no rules", "", "204 OK\n", R"({"enabled":true,"rules":[]})", std::nullopt},
      {"global copies first, none marked global",
       "insert into global_ufw_rules (id, \"to\", \"from\", action, protocol) values (7, '22', 'any', 'allow', 'tcp');"
       "insert into ufw_rules (\"to\", \"from\", action, protocol, global_rule_id, server_id) values "
       "('80', 'any', 'allow', 'tcp', null, 'fw-1'), ('22', 'any', 'allow', 'tcp', 7, 'fw-1'), "
       "('443', '10.0.0.0/8', 'deny', 'udp', null, 'fw-1'), ('9', 'x', 'allow', 'tcp', null, 'other');",
       "204 OK\n", "", std::nullopt},
      {"refused by the agent", "", "400 FAILED\n", R"({"enabled":true,"rules":[]})", "firewall update failed: FAILED"},
  };
  auto& agents = scripted_agents_;
  for (const Case& c : cases) agents.push_back(std::make_unique<ScriptedAgent>(agent_io_, c.answer, false, NextHost()));
  StartAgents();
  int n = 0;
  for (const Case& c : cases) {
    ScriptedAgent& agent = *agents[n];
    const std::string machine = "fw-" + std::to_string(n++);
    database::Server server = AddServer(machine, {.agent = protocol::AgentEndpoint{agent.Host(), agent.Port(), ""}});
    // Runs after AddServer, when the machine the rows refer to exists.
    if (!c.setup.empty()) Sql(c.setup);
    util::Status status = Run(UpdateFirewall(*pool_, server));
    if (c.error) {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().Message(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(status) << c.name << ": " << status.error().Message();
    }
    std::string body = c.body;
    // Builds the expected body with the real ids. Rules were inserted as 80, 22, 443 but are sent
    // as 22, 443, 80: the copy of global rule 7 leads, and it too is sent with isGlobalRule false.
    if (body.empty()) {
      auto id = [&](const std::string& to) {
        return Scalar("select id from ufw_rules where server_id = 'fw-1' and \"to\" = '" + to + "'");
      };
      body = R"({"enabled":true,"rules":[{"id":)" + id("22") +
             R"(,"to":"22","from":"any","action":"allow","protocol":"tcp","isGlobalRule":false},{"id":)" + id("443") +
             R"(,"to":"443","from":"10.0.0.0/8","action":"deny","protocol":"udp","isGlobalRule":false},{"id":)" +
             id("80") + R"(,"to":"80","from":"any","action":"allow","protocol":"tcp","isGlobalRule":false}]})";
    }
    // One thread serves the agents of all cases. Joining it earlier without stop would wait for
    // agents that have not been contacted yet.
    if (&c == &cases.back()) JoinAgents(false);
    EXPECT_EQ(agent.Received(), "FIREWALL UPDATE V2\nToken: token-" + machine + "\n\n" + body + "\n") << c.name;
  }
}

// Two servers are left out for one reason each: "nosync" is online but does not sync, "offline"
// syncs but is not online.
TEST_F(CatalogueTest, GlobalRulesGoToOnlineSyncingServersOnly) {
  ScriptedAgent syncing(agent_io_, "204 OK\n", false, NextHost());
  ScriptedAgent not_syncing(agent_io_, "204 OK\n", false, NextHost());
  ScriptedAgent offline(agent_io_, "204 OK\n", false, NextHost());
  StartAgents();
  AddServer("sync", {.agent = protocol::AgentEndpoint{syncing.Host(), syncing.Port(), ""}});
  AddServer("nosync", {.agent = protocol::AgentEndpoint{not_syncing.Host(), not_syncing.Port(), ""}});
  AddServer("offline", {.agent = protocol::AgentEndpoint{offline.Host(), offline.Port(), ""}, .online = false});
  Sql("update servers set sync_firewall = true where machine_id in ('sync', 'offline')");
  // Run() returns once the started tasks have ended too: they run on the same event loop.
  auto locks = std::make_shared<ServerLocks>(io_.get_executor());
  util::Status started = Run(UpdateGlobalFirewallRules(*pool_, locks));
  ASSERT_TRUE(started) << started.error().Message();
  // Stops the loop, because two of the agents never get a connection and would wait for one
  // forever.
  JoinAgents(true);
  // rfind with position 0 tests for a prefix; the rules after it do not matter here.
  EXPECT_EQ(syncing.Received().rfind("FIREWALL UPDATE V2\nToken: token-sync\n\n", 0), 0u) << syncing.Received();
  EXPECT_EQ(not_syncing.Received(), "");
  EXPECT_EQ(offline.Received(), "");
}

// A power command counts as accepted on 204 alone, so even 200 is a failure. Acceptance marks the
// server offline, as it is about to go down. A failure leaves it online, also when nobody listens,
// unlike the unit commands above.
TEST_F(CatalogueTest, PowerCommands) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // none: nobody listens
    bool shutdown;
    std::optional<std::string> error;
    bool online_after;
  };
  const std::vector<Case> cases = {
      {"reboot accepted", "204 OK\n", false, std::nullopt, false},
      {"reboot answered 200", "200 OK\n", false, "failed to reboot server", true},
      {"shutdown accepted", "204 OK\n", true, std::nullopt, false},
      {"shutdown answered 500", "500 NO\n", true, "failed to shutdown server", true},
      {"unreachable", std::nullopt, false, "", true},
  };
  auto& agents = scripted_agents_;
  // A case without an answer gets a null entry, which keeps agents and cases at the same index.
  for (const Case& c : cases)
    agents.push_back(c.answer ? std::make_unique<ScriptedAgent>(agent_io_, *c.answer, false, NextHost()) : nullptr);
  StartAgents();
  int n = 0;
  for (const Case& c : cases) {
    ScriptedAgent* agent = agents[n].get();
    protocol::AgentEndpoint endpoint = agent ? protocol::AgentEndpoint{agent->Host(), agent->Port(), ""} : ClosedPort();
    database::Server server = AddServer("power-" + std::to_string(n++), {.agent = endpoint});
    util::Status status = Run(c.shutdown ? ShutdownServer(*pool_, server) : RebootServer(*pool_, server));
    if (c.error) {
      ASSERT_FALSE(status) << c.name;
      // An empty text means that the command has to fail but its message is not compared.
      if (!c.error->empty()) {
        EXPECT_EQ(status.error().Message(), *c.error) << c.name;
      }
    } else {
      EXPECT_TRUE(status) << c.name << ": " << status.error().Message();
    }
    EXPECT_EQ(Stored(server.MachineId).IsOnline, c.online_after) << c.name;
    if (agent) {
      // Reboot and shutdown requests share this prefix.
      EXPECT_EQ(agent->Received().substr(0, 7), "SYSMGMT") << c.name;
    }
  }
}

TEST_F(CatalogueTest, InstallStoresTheOutputAndFetchesThePackages) {
  orlane::testing::SimulatedFleet fleet(FleetOptions());
  database::Server server = AddServer("pkgs", {.agent = fleet.Agent(0).endpoint});
  // Fills the package table first, so that a package that is not installed can be picked and the
  // installed ones counted.
  ASSERT_TRUE(Run(FetchPackages(*pool_, server)));
  const std::string before = Scalar("select count(*) from packages where server_id = 'pkgs' and is_installed");
  // Ordered by name, so the same list gives the same candidate.
  const std::string candidate =
      Scalar("select name from packages where server_id = 'pkgs' and not is_installed order by name limit 1");
  ASSERT_FALSE(candidate.empty());

  // One known and one unknown package: the transaction as a whole still succeeds, and the unknown
  // name shows up as a line of output in the log.
  util::Status installed = Run(InstallPackages(*pool_, server, {candidate, "no-such-package"}));
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(Scalar("select status from servers where machine_id = 'pkgs'"), "0");
  EXPECT_EQ(Scalar("select is_installed from packages where server_id = 'pkgs' and name = '" + candidate + "'"), "t");
  // Exactly one more than before. This also shows that the list was fetched again after the
  // install, without a call from the test.
  EXPECT_EQ(std::stoi(Scalar("select count(*) from packages where server_id = 'pkgs' and is_installed")),
            std::stoi(before) + 1);
  EXPECT_EQ(Scalar("select count(*) from log_entries where server_id = 'pkgs' and message like 'Setting up " +
                   candidate + "%'"),
            "1");
  EXPECT_EQ(Scalar("select count(*) from log_entries where server_id = 'pkgs' and message = "
                   "'E: Unable to locate package no-such-package'"),
            "1");

  // The package list is refreshed after an update too, so no package is left marked as having one.
  ASSERT_TRUE(Run(UpdatePackages(*pool_, server)));
  EXPECT_EQ(Scalar("select count(*) from packages where server_id = 'pkgs' and has_update"), "0");
  EXPECT_EQ(Scalar("select last_reported from servers where machine_id = 'pkgs'"), "0");
}

// Each server first gets a list from a working agent and is then pointed at a scripted one, to see
// whether the second answer replaces that list.
TEST_F(CatalogueTest, OnlyAListAnswerReplacesTheStoredPackages) {
  orlane::testing::SimulatedFleet fleet({"--agents", "3", "--port", "0", "--address", "127.62.2.1"});
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> error;  // none: the answer is a list and replaces the stored one
  };
  const std::vector<Case> cases = {
      {"closed without an answer", "", "204 "},
      {"error status", "500 FAILED\n", "FAILED"},
      {"an empty list", "200 OK\n[]\n", std::nullopt},
  };
  auto& agents = scripted_agents_;
  for (const Case& c : cases) agents.push_back(std::make_unique<ScriptedAgent>(agent_io_, c.answer, false, NextHost()));
  StartAgents();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    database::Server server = AddServer("listed-" + std::to_string(i), {.agent = fleet.Agent(i).endpoint});
    const std::string stored = "select count(*) from packages where server_id = '" + server.MachineId + "'";
    ASSERT_TRUE(Run(FetchPackages(*pool_, server)));
    const std::string before = Scalar(stored);
    // Without stored packages the comparison with the old count would prove nothing.
    ASSERT_NE(before, "0");

    // Changes the local copy alone. The fetch connects to the address in the server it is given,
    // not to the one in the database.
    server.CommunicationHost = agents[i]->Host();
    server.CommunicationPort = agents[i]->Port();
    auto fetched = Run(FetchPackages(*pool_, server));
    if (c.error) {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().Message(), *c.error);
      // A failed fetch keeps the old list and marks the server offline, even when the agent did
      // answer with an error status.
      EXPECT_EQ(Scalar(stored), before);
      EXPECT_FALSE(Stored(server.MachineId).IsOnline);
    } else {
      EXPECT_TRUE(fetched) << fetched.error().Message();
      // An empty list is a valid answer, and it empties the table for this server.
      EXPECT_EQ(Scalar(stored), "0");
    }
  }
}

TEST_F(CatalogueTest, FailedStreamLeavesStatusZeroAndFetchesNothing) {
  orlane::testing::SimulatedFleet fleet(FleetOptions());
  database::Server server = AddServer("broken", {.agent = fleet.Agent(1).endpoint});
  // Run() only returns once nothing is left on the event loop: no consumer task waits on.
  util::Status status = Run(InstallPackages(*pool_, server, {"nginx"}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "invalid response line");
  // The status ends at 0 after a failure as it does after a success.
  EXPECT_EQ(Scalar("select status from servers where machine_id = 'broken'"), "0");
  EXPECT_EQ(Scalar("select count(*) from packages where server_id = 'broken'"), "0");
  EXPECT_EQ(Scalar("select count(*) from log_entries where server_id = 'broken'"), "0");
}

TEST_F(CatalogueTest, UnparsableOutputLineIsStoredAsItsParseError) {
  // Two frames, of which the first is not JSON, then the 201 that ends the stream. The bad line
  // must not stop the good one from being stored.
  ScriptedAgent agent(agent_io_,
                      "202 STREAM\n\n\n203 STREAMING\n\nnot a log message\n\n"
                      "203 STREAMING\n\n{\"timestamp\":\"2026-01-02T03:04:05Z\",\"message\":\"ok\"}\n\n201 FIN\n",
                      false, NextHost());
  StartAgents();
  database::Server server = AddServer("odd", {.agent = protocol::AgentEndpoint{agent.Host(), agent.Port(), ""}});
  // The line that does not parse brings no time of its own, so its entry is looked up by the time
  // of this run.
  const auto started = std::chrono::system_clock::now();
  // The fetch afterwards finds nobody listening: the transaction fails there and the server
  // goes offline, but the output is stored.
  util::Status status = Run(RemovePackages(*pool_, server, {"a", "b"}));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().IsNetwork());
  JoinAgents(false);
  EXPECT_EQ(agent.Received(), "PKGS REMOVE V2\nToken: token-odd\n\n[\"a\",\"b\"]\n");
  EXPECT_EQ(Scalar("select count(*) from log_entries where server_id = 'odd'"), "2");
  EXPECT_EQ(Scalar("select message from log_entries where server_id = 'odd' and timestamp = '2026-01-02T03:04:05Z'"),
            "ok");
  // Selects entries from just before the call on, which passes over the "ok" line with its fixed
  // time. The cast drops the fraction and one more second is taken off: a start at 10.7 s searches
  // from 9 s.
  const std::string parse_error = Scalar(
      "select message from log_entries where server_id = 'odd' and timestamp >= to_timestamp(" +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count() - 1) + ")");
  EXPECT_NE(parse_error.find("invalid JSON"), std::string::npos) << parse_error;
  EXPECT_EQ(Scalar("select status from servers where machine_id = 'odd'"), "0");
  EXPECT_FALSE(Stored("odd").IsOnline);
}

// Output that comes faster than single lines could be stored, with more than a batch's worth of
// long lines among it: every line is stored, in the order it came.
TEST_F(CatalogueTest, AFastStreamIsStoredWholeInItsOrder) {
  constexpr int kLines = 2000;
  std::string script = "202 STREAM\n\n\n";
  std::vector<std::string> sent;
  for (int i = 0; i < kLines; ++i) {
    sent.push_back("line " + std::to_string(i) + (i % 100 == 7 ? std::string(200'000, 'x') : ""));
    // The JSON text ends in a newline, and the one added here makes the blank line that closes the
    // frame. The messages share one default time, so their order has to come from the ids.
    script += "203 STREAMING\n\n" + util::ToJson(protocol::StreamedLogMessage{{}, sent.back()}) + "\n";
  }
  script += "201 FIN\n";
  ScriptedAgent agent(agent_io_, script, false, NextHost());
  StartAgents();
  database::Server server = AddServer("fast", {.agent = protocol::AgentEndpoint{agent.Host(), agent.Port(), ""}});
  // The fetch afterwards finds nobody listening; the output is stored all the same.
  EXPECT_FALSE(Run(UpdatePackages(*pool_, server)));
  JoinAgents(false);
  auto rows = Run(pool_->Query("select message from log_entries where server_id = 'fast' order by id"));
  ASSERT_TRUE(rows);
  std::vector<std::string> stored;
  for (int i = 0; i < rows->RowCount(); ++i) stored.push_back(*(*rows)[i].Get<std::string>("message"));
  // Compared with == inside EXPECT_TRUE so that a failure prints two counts and not megabytes of
  // text.
  EXPECT_TRUE(stored == sent) << stored.size() << " lines stored of " << sent.size();
}

TEST_F(CatalogueTest, AnAgentThatSaysNothingFailsAtTheSilenceLimitAndGoesOffline) {
  orlane::testing::SimulatedFleet fleet(
      {"--agents", "1", "--port", "0", "--address", "127.62.1.1", "--fault", "never-answer=all"});
  // The two limits are far apart, so the time an operation takes to fail tells which of them
  // applied.
  test::ScopedEnv limits{{"QUILLET_SILENCE_TIMEOUT", "1"}, {"QUILLET_TRANSACTION_SILENCE_TIMEOUT", "3600"}};
  database::Server server = AddServer("silent", {.agent = fleet.Agent(0).endpoint});
  auto units = Run(ListUnits(*pool_, server));
  ASSERT_FALSE(units);
  EXPECT_EQ(units.error().Message(),
            "read tcp " + protocol::AgentAddress(server.CommunicationHost, server.CommunicationPort) + ": i/o timeout");
  EXPECT_FALSE(Stored("silent").IsOnline);
  // A package transaction to it ends at the same limit, not at the transaction's own (an hour:
  // the watchdog gives up long before), and leaves no package work behind.
  auto updated = Run([&]() -> asio::awaitable<std::optional<util::Status>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer watchdog(co_await asio::this_coro::executor, std::chrono::seconds(60));
    // The operator || waits for the first of the two and cancels the other, so an update that ends
    // early does not leave the loop busy with the timer for a minute.
    auto first = co_await (UpdatePackages(*pool_, server) || watchdog.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
  }());
  // Checks the optional, while the next line checks the status inside it.
  ASSERT_TRUE(updated) << "still waiting for the agent's status line after the watchdog";
  ASSERT_FALSE(*updated);
  // The same text as for the unit list, and so the same limit and address.
  EXPECT_EQ(updated->error().Message(), units.error().Message());
  EXPECT_EQ(Scalar("select status from servers where machine_id = 'silent'"), "0");
}

TEST_F(CatalogueTest, PackageTransactionsWaitForQuietMaintainerScriptsUpToTheirOwnLimit) {
  // Output lines 1.5 s apart, longer than the agent silence limit of one second; the package
  // list that follows comes at once.
  orlane::testing::SimulatedFleet fleet(
      {"--agents", "1", "--port", "0", "--address", "127.62.3.1", "--step-delay", "1500"});
  database::Server server = AddServer("quiet", {.agent = fleet.Agent(0).endpoint});
  const std::string timeout =
      "read tcp " + protocol::AgentAddress(server.CommunicationHost, server.CommunicationPort) + ": i/o timeout";
  // With limit 5 the pauses of 1.5 s pass, although they exceed the general limit of 1 s and add
  // up to 6 s: the limit applies to each silence, not to the sum. With limit 1 the first pause is
  // already too long.
  struct Case {
    const char* transaction_limit;
    std::optional<std::string> error;
  } cases[] = {{"5", std::nullopt}, {"1", timeout}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transaction_limit);
    // Set anew in each round and undone at its end, so one case does not affect the next.
    test::ScopedEnv limits{{"QUILLET_SILENCE_TIMEOUT", "1"},
                           {"QUILLET_TRANSACTION_SILENCE_TIMEOUT", c.transaction_limit}};
    // Five lines of output, four pauses.
    util::Status installed = Run(InstallPackages(*pool_, server, {"no-such-package"}));
    if (c.error) {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().Message(), *c.error);
    } else {
      EXPECT_TRUE(installed) << installed.error().Message();
    }
    // Checked after the success and after the timeout; the second round also starts from here.
    EXPECT_EQ(Scalar("select status from servers where machine_id = 'quiet'"), "0");
  }
}

TEST_F(CatalogueTest, StreamsThatKeepSendingOutlastTheSilenceLimit) {
  // Streamed lines 400 ms apart under a silence limit of one second; each stream runs longer
  // than the limit.
  orlane::testing::SimulatedFleet fleet({"--agents", "1", "--port", "0", "--address", "127.62.2.1", "--fault",
                                         "slow=all", "--slow-delay", "400", "--journal-interval", "400"});
  test::ScopedEnv limits{{"QUILLET_SILENCE_TIMEOUT", "1"}};
  database::Server server = AddServer("steady", {.agent = fleet.Agent(0).endpoint});

  // A transaction of five lines: four pauses, more than the limit in all.
  const auto started = std::chrono::steady_clock::now();
  // Four pauses of 400 ms make 1.6 s, more than the limit, though no single pause reaches it.
  util::Status installed = Run(InstallPackages(*pool_, server, {"no-such-package"}));
  EXPECT_TRUE(installed) << installed.error().Message();
  // Makes sure the transaction did outlast the limit; a faster run would pass without testing it.
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_NE(Scalar("select count(*) from log_entries where server_id = 'steady'"), "0");

  std::size_t taken = 0;
  Run([&]() -> asio::awaitable<void> {
    auto ctx = std::make_shared<protocol::Context>(io_.get_executor());
    JournalStream stream = StreamUnitLogs(io_.get_executor(), server, "nginx.service", ctx);
    // Ten entries of the past at once, then five new ones in two seconds: twice the limit.
    while (taken < 15) {
      auto [ec, entry] = co_await stream.entries->async_receive(asio::as_tuple(asio::use_awaitable));
      // A stream that ends early leaves the count below 15, which the check after Run() reports.
      if (ec) break;
      ++taken;
    }
    // The journal would go on without end, so it is cancelled and its end awaited; work left on
    // the loop would keep Run() from returning.
    ctx->Cancel();
    co_await stream.done.Wait();
  }());
  EXPECT_EQ(taken, 15u);
}

}  // namespace
}  // namespace orlane::fleet
