// The package refresh against simulated agents and a real database. Neither the mail server
// nor the push service can be reached, so every notification the refresh sends (to the paired
// app) fails and is logged: the log lines show which notifications were sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "background/packages.h"
#include "database/packages.h"
#include "fleet/packages.h"
#include "integration/background/refresh_fixture.h"
#include "mailer/notify.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/simulated_fleet.h"
#include "support/time_limits.h"

namespace orlane::background {
namespace {

using orlane::testing::SimulatedFleet;

// Fixture for refreshes of simulated agents: tests register agents as servers, run a job from
// Job(), then judge it by the captured log and the rows it left. An app is paired from the start,
// so pushes are attempted unless a test removes the token.
class PackageRefreshTest : public testing::RefreshTest {
 protected:
  // Returned by value with the remaining settings at their defaults, so a test can change one,
  // such as the concurrency, on its own copy.
  RefreshPackagesJob Job() { return RefreshPackagesJob{pool_, notifier_, mailer_}; }

  // Counts the stored list, not what the agent would report: it is 0 once the list has been
  // emptied, until a fetch fills it again.
  int PendingUpdates(const std::string& machine_id) {
    return Count("select count(*) from packages where has_update and server_id = '" + machine_id + "'");
  }
  // Entries add up over a test, so a server that is updated twice needs a count from before to
  // compare with.
  int LogEntries(const std::string& machine_id) {
    return Count("select count(*) from log_entries where server_id = '" + machine_id + "'");
  }

  // The base class goes first because PairApp() already runs SQL.
  void SetUp() override {
    RefreshTest::SetUp();
    PairApp();
  }
  void PairApp() { Sql("insert into pavilo_token (token, device_name) values ('paired-app', 'phone')"); }

  std::shared_ptr<mailer::Mailer> mailer_ = std::make_shared<mailer::Mailer>(1);
  // Nothing listens on port 9: every mail fails.
  test::ScopedEnv no_mail_{{"MAILER_SERVER", "127.0.0.1"}, {"MAILER_PORT", "9"}};
};

// Log lines containing both texts, in whichever order they stand in the line, as the level and the
// message need not be neighbours.
std::vector<std::string> Lines(const test::LogCapture& log, const std::string& a, const std::string& b) {
  std::vector<std::string> out;
  for (const std::string& line : log.LinesContaining(a)) {
    if (line.find(b) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The notifications a refresh sends, as the messages that log their (failed) sending.
constexpr const char* kMail = "Failed to send notification email";
// None of these four texts contains another, so a log line counts for one notification at most.
constexpr const char* kPushUpdates = "Failed to send notification to pavilo";
constexpr const char* kPushFailure = "Failed to notify update failure";
constexpr const char* kPushSuccess = "Failed to notify update success";

// Runs one refresh per row of a table. The rows share servers and database, so their order
// matters: "on, new updates" leaves agent 0 with nothing pending, which is why "on, nothing new"
// after it updates again but has no push to send.
TEST_F(PackageRefreshTest, NotificationsFollowAutomaticUpdatesAndNewPendingUpdates) {
  SimulatedFleet fleet({"--agents", "3", "--port", "0", "--address", "127.66.2.1", "--step-delay", "0", "--fault",
                        "refuse-transactions=1"});
  struct Case {
    std::string name;
    bool autoUpdate;
    bool new_updates;  // the stored list is emptied first, so the fetch raises the count
    // Index into the fleet and `servers`: agent 1 is the one that refuses transactions, and agent
    // 2 is kept for the unpaired row, so it still has updates to install there.
    std::size_t agent;
    // Messages expected exactly once each; those of the four that are not listed must be absent.
    std::vector<const char*> sent;
    bool updated;
    bool app_paired = true;  // without a paired app there is nobody to push to, which is no failure
  } cases[] = {
      {"off, nothing new", false, false, 0, {}, false},
      {"off, new updates", false, true, 0, {kMail, kPushUpdates}, false},
      {"on, update fails", true, true, 1, {kPushFailure}, false},
      {"on, new updates", true, true, 0, {kPushSuccess}, true},
      {"on, nothing new", true, false, 0, {}, true},
      {"on, new updates, no app paired", true, true, 2, {}, true, false},
  };
  const auto& agents = fleet.Agents();
  database::Server servers[] = {AddAgent(agents[0].endpoint, agents[0].machine_id, "agent-0"),
                                AddAgent(agents[1].endpoint, agents[1].machine_id, "agent-1"),
                                AddAgent(agents[2].endpoint, agents[2].machine_id, "agent-2")};
  // A first fetch fills the stored lists. Without it the row "off, nothing new" would see the
  // count rise from nothing and notify.
  for (database::Server& server : servers) {
    auto first = Run(fleet::FetchPackages(*pool_, server));
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_GT(PendingUpdates(server.MachineId), 0) << "the simulated machines have pending updates";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's setting goes into a copy, so it does not carry over to the next row that uses the
    // same server.
    database::Server server = servers[c.agent];
    server.AutoUpdate = c.autoUpdate;
    if (c.new_updates) {
      database::Server emptied = server;
      const std::vector<database::Package> none;
      ASSERT_TRUE(Run(database::ReplacePackages(*pool_, emptied, none)));
    }
    // Deleting first leaves exactly one token or none, whatever the row before did.
    Sql("delete from pavilo_token");
    if (c.app_paired) PairApp();
    const int entries_before = LogEntries(server.MachineId);
    // Capturing starts after the preparations, so the counts below cover this row's refresh alone.
    test::LogCapture log;
    Run(Job().RefreshServer(server));
    if (!c.app_paired) {
      // Compared with an empty list rather than by size, so that a failure prints the offending
      // lines.
      EXPECT_EQ(log.LinesContaining("level=ERROR"), std::vector<std::string>{});
    }

    for (const char* notification : {kMail, kPushUpdates, kPushFailure, kPushSuccess}) {
      // Compares pointers, not text: rows must name the constants above, since a literal spelled
      // out again need not be found.
      bool expected = std::find(c.sent.begin(), c.sent.end(), notification) != c.sent.end();
      EXPECT_EQ(log.LinesContaining(notification).size(), expected ? 1u : 0u) << notification;
    }
    // True for "off, new updates" alone, hence the fixed agent-0. The count is read after the
    // refresh has refilled the list, and no update has reduced it.
    if (c.new_updates && !c.autoUpdate) {
      EXPECT_EQ(log.LinesContaining("msg=\"Packages with updates for server\" server=agent-0 count=" +
                                    std::to_string(PendingUpdates(server.MachineId)))
                    .size(),
                1u);
    }
    EXPECT_EQ(log.LinesContaining("msg=\"Updated packages\"").size(), c.updated ? 1u : 0u);
    EXPECT_EQ(Lines(log, "level=WARN", "msg=\"Failed to update packages\"").size(),
              c.autoUpdate && !c.updated ? 1u : 0u);
    // An update transaction writes the agent's output into the transaction log.
    EXPECT_EQ(LogEntries(server.MachineId) > entries_before, c.updated);
    if (c.updated) {
      EXPECT_EQ(PendingUpdates(server.MachineId), 0);
    }
    // Failed or not, an update must leave the server free, or later rows on the same server would
    // find it busy.
    EXPECT_EQ(Scalar("select status from servers where machine_id = '" + server.MachineId + "'"), "0");
  }
}

// Automatic updates are on here, so the absence of any update message shows that a failed fetch
// ends the refresh before the update step.
TEST_F(PackageRefreshTest, AnUnreachableAgentIsMarkedOfflineAndNothingElseHappens) {
  database::Server server = AddAgent(ClosedPort("127.66.3.1"), "unreachable", "unreachable", true);
  // Set online beforehand, so that the "f" at the end, PostgreSQL's text for false, can come only
  // from the refresh.
  Sql("update servers set is_online = true");
  test::LogCapture log;
  Run(Job().RefreshServer(server));
  EXPECT_EQ(log.LinesContaining("msg=\"Failed to fetch packages\" server=unreachable").size(), 1u);
  EXPECT_EQ(log.LinesContaining("Updated packages").size() + log.LinesContaining("Failed to update").size(), 0u);
  EXPECT_EQ(Scalar("select is_online from servers"), "f");
}

// A second thread waits for the log to show the slow refresh and then changes the other server's
// row, while this thread is busy in Run(). The slow answer gives the change time to land before
// the second server's turn.
TEST_F(PackageRefreshTest, RunGoesThroughTheServersOneAfterTheOtherWithTheirCurrentSettings) {
  // The first server (by host name) answers slowly; while its refresh runs, automatic updates
  // are switched off for the second one, which then only gets its list refreshed.
  SimulatedFleet fleet({"--agents", "2", "--port", "0", "--address", "127.66.4.1", "--step-delay", "0", "--fault",
                        "slow=0", "--slow-delay", "1500"});
  const auto& agents = fleet.Agents();
  AddAgent(agents[0].endpoint, agents[0].machine_id, "a-slow", false);
  AddAgent(agents[1].endpoint, agents[1].machine_id, "b-switched-off", true);
  test::LogCapture log;
  std::thread operator_action([this, &log] {
    // While the slow server's refresh runs.
    auto slow_refresh_began = [&log] {
      for (const std::string& line : log.LinesContaining("msg=\"Refreshing server packages\"")) {
        if (line.ends_with("server=a-slow")) return true;
      }
      return false;
    };
    // A failed EXPECT does not leave the lambda, so the setting is still changed and the checks
    // below report on the intended state.
    EXPECT_TRUE(test::WaitUntil(slow_refresh_began)) << "the slow server's refresh did not begin";
    // Goes through db_ instead of the fixture's pool, whose event loop the main thread is running.
    db_.Exec("update servers set auto_update = false where hostname = 'b-switched-off'");
  });
  Run(Job().Run());
  // Joined before the checks, and before `log`, which the thread reads by reference, goes out of
  // scope.
  operator_action.join();

  std::vector<std::string> order;
  for (const std::string& line : log.LinesContaining("msg=\"Refreshing server packages\"")) {
    // 7 is the length of "server=": a line ending in "server=a-slow" yields "a-slow". This relies
    // on the server being the last field.
    order.push_back(line.substr(line.find("server=") + 7));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a-slow", "b-switched-off"}));
  EXPECT_EQ(log.LinesContaining("msg=\"Received packages from server\"").size(), 2u);
  EXPECT_EQ(log.LinesContaining("Updated packages").size(), 0u);
  EXPECT_EQ(LogEntries(agents[1].machine_id), 0);
}

TEST_F(PackageRefreshTest, ConcurrencyLetsTheNextServersGoOnWhileOneIsSlow) {
  // The first server (by host name) answers slowly. One at a time, the others wait for it; two
  // at a time, the others are done while it still works.
  SimulatedFleet fleet({"--agents", "3", "--port", "0", "--address", "127.66.5.1", "--step-delay", "0", "--fault",
                        "slow=0", "--slow-delay", "1500"});
  const auto& agents = fleet.Agents();
  AddAgent(agents[0].endpoint, agents[0].machine_id, "a-slow", false);
  AddAgent(agents[1].endpoint, agents[1].machine_id, "b", false);
  AddAgent(agents[2].endpoint, agents[2].machine_id, "c", false);
  // Host names in the order the answers arrived, not the order the refreshes began; that is what
  // tells the two settings apart.
  auto received = [](const test::LogCapture& log) {
    std::vector<std::string> order;
    for (const std::string& line : log.LinesContaining("msg=\"Received packages from server\"")) {
      order.push_back(line.substr(line.find("server=") + 7));
    }
    return order;
  };
  // With two at a time, a-slow occupies one place for its 1500 ms while b and then c pass through
  // the other, giving b, c, a-slow.
  for (const auto& [concurrency, expected] : std::vector<std::pair<std::size_t, std::vector<std::string>>>{
           {1, {"a-slow", "b", "c"}}, {2, {"b", "c", "a-slow"}}}) {
    test::LogCapture log;
    RefreshPackagesJob job = Job();
    job.concurrency = concurrency;
    Run(job.Run());
    EXPECT_EQ(received(log), expected) << "concurrency " << concurrency;
  }
}

// Needs neither database nor agents, hence no fixture. An unset variable means 1, and "4x" is
// refused as a whole instead of being read as 4.
TEST(PackageRefreshConcurrencyTest, SettingMustBeAPositiveCount) {
  for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "1"},
           {"16", "16"},
           {"0", "invalid PACKAGE_REFRESH_CONCURRENCY: 0"},
           {"-2", "invalid PACKAGE_REFRESH_CONCURRENCY: -2"},
           {"4x", "invalid PACKAGE_REFRESH_CONCURRENCY: 4x"}}) {
    test::ScopedEnv env{{"PACKAGE_REFRESH_CONCURRENCY", value}};
    auto n = PackageRefreshConcurrencyFromEnvironment();
    // Folds both outcomes into one string, the count or the error message, so one column of the
    // table covers them.
    EXPECT_EQ(n ? std::to_string(*n) : n.error().Message(), expected);
  }
}

}  // namespace
}  // namespace orlane::background
