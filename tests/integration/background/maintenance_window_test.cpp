// Maintenance windows hold work back, with a clock the test moves: the automatic update of the
// package refresh and the servers of a rollout start only inside their group's window.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "background/held_updates.h"
#include "background/packages.h"
#include "background/rollouts.h"
#include "database/rollouts.h"
#include "integration/background/refresh_fixture.h"
#include "mailer/notify.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/simulated_fleet.h"
#include "util/time.h"

namespace orlane::background {
namespace {

using namespace std::chrono_literals;
using orlane::testing::SimulatedFleet;

// Monday 2027-01-04, 12:00 UTC: outside the window below, which opens at 22:00 Berlin time
// (21:00 UTC) on Mondays and closes at 02:00.
WallTime Noon() { return *util::ParseTime("2027-01-04T12:00:00Z"); }
constexpr auto kUntilTheWindow = 9h + 30min;

boost::asio::awaitable<void> TakeUpInto(RolloutRunner runner, std::size_t& taken) { taken = co_await runner.TakeUp(); }

class MaintenanceWindowTest : public testing::RefreshTest {
 protected:
  // The server tagged into a group whose window is Monday night in Berlin: the group's id.
  std::string GroupWithWindow(const std::string& machine_id) {
    Sql("insert into server_tags (server_id, key, value) values ('" + machine_id + "', 'window', 'night')");
    std::string id = Scalar(
        "insert into server_groups (name, all_of) values ('Night', '[{\"key\":\"window\",\"value\":\"night\"}]') "
        "returning id");
    Sql("insert into group_windows (group_id, time_zone, days, start_minute, end_minute) values (" + id +
        ", 'Europe/Berlin', '[\"mon\"]', 1320, 120)");
    return id;
  }
  // A rollout of the group, one server a wave: its id.
  std::string RolloutOf(const std::string& group) {
    database::RolloutPlan plan;
    plan.group_id = std::stoll(group);
    plan.first_wave_count = 1;
    plan.wave_size = 1;
    auto id = Run(database::CreateRollout(*pool_, plan, "test"));
    if (!id) throw std::runtime_error(id.error().Message());
    return std::to_string(*id);
  }
  int HeldUpdates(const std::string& machine_id) {
    return Count("select count(*) from held_updates where server_id = '" + machine_id + "'");
  }
  int LogEntries(const std::string& machine_id) {
    return Count("select count(*) from log_entries where server_id = '" + machine_id + "'");
  }
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>(Noon());
};

TEST_F(MaintenanceWindowTest, AutomaticUpdatesWaitForTheWindowAndServersOutsideAnyGroupDoNot) {
  SimulatedFleet fleet({"--agents", "2", "--port", "0", "--address", "127.66.7.1", "--step-delay", "0"});
  database::Server held = AddAgent(fleet.Agent(0).endpoint, fleet.Agent(0).machine_id, "held", true);
  database::Server anytime = AddAgent(fleet.Agent(1).endpoint, fleet.Agent(1).machine_id, "anytime", true);
  GroupWithWindow(held.MachineId);
  RefreshPackagesJob job{pool_, notifier_, std::make_shared<mailer::Mailer>(1), 1, clock_};

  test::LogCapture log;
  Run(job.RefreshServer(held));
  Run(job.RefreshServer(anytime));
  EXPECT_EQ(LogEntries(held.MachineId), 0) << "no update outside the window";
  EXPECT_GT(LogEntries(anytime.MachineId), 0) << "a server without a window updates at once";
  EXPECT_EQ(log.LinesContaining("Automatic update waits for the maintenance window").size(), 1U);

  EXPECT_EQ(HeldUpdates(held.MachineId), 1) << "its updates wait for the window";
  EXPECT_EQ(HeldUpdates(anytime.MachineId), 0);

  HeldUpdatesJob held_updates{pool_, notifier_, clock_, 2};
  Run(held_updates.Run());
  EXPECT_EQ(LogEntries(held.MachineId), 0) << "still outside the window";
  clock_->Advance(kUntilTheWindow);
  Sql("update servers set is_online = false where machine_id = '" + held.MachineId + "'");
  Run(held_updates.Run());
  EXPECT_EQ(LogEntries(held.MachineId), 0) << "offline in its window: held for later";
  EXPECT_EQ(HeldUpdates(held.MachineId), 1);

  // Back online inside the window: the held update runs without waiting for the next refresh.
  Sql("update servers set is_online = true where machine_id = '" + held.MachineId + "'");
  Run(held_updates.Run());
  EXPECT_GT(LogEntries(held.MachineId), 0) << "updated inside the window";
  EXPECT_EQ(HeldUpdates(held.MachineId), 0);
}

TEST_F(MaintenanceWindowTest, AHeldUpdateOfAServerWhoseAutomaticUpdatesWereSwitchedOffIsDropped) {
  SimulatedFleet fleet({"--agents", "1", "--port", "0", "--address", "127.66.7.9", "--step-delay", "0"});
  database::Server server = AddAgent(fleet.Agent(0).endpoint, fleet.Agent(0).machine_id, "switched", true);
  GroupWithWindow(server.MachineId);
  RefreshPackagesJob job{pool_, notifier_, std::make_shared<mailer::Mailer>(1), 1, clock_};
  Run(job.RefreshServer(server));
  ASSERT_EQ(HeldUpdates(server.MachineId), 1);

  Sql("update servers set auto_update = false where machine_id = '" + server.MachineId + "'");
  clock_->Advance(kUntilTheWindow);
  HeldUpdatesJob held_updates{pool_, notifier_, clock_, 1};
  Run(held_updates.Run());
  EXPECT_EQ(HeldUpdates(server.MachineId), 0);
  EXPECT_EQ(LogEntries(server.MachineId), 0);
}

TEST_F(MaintenanceWindowTest, ARolloutStartsAServerOnlyInsideItsWindow) {
  SimulatedFleet fleet({"--agents", "1", "--port", "0", "--address", "127.66.8.1", "--step-delay", "0"});
  database::Server server =
      AddServer(fleet.Agent(0).machine_id, {.agent = fleet.Agent(0).endpoint, .hostname = "night"});
  const std::string group = GroupWithWindow(server.MachineId);
  // One server a wave.
  const std::string rollout = RolloutOf(group);
  // Read on a connection of the test's own: the loop runs the rollout's task until it ends.
  auto state = [&] { return db_.Scalar("select state from rollout_servers where rollout_id = " + rollout); };
  auto rollout_state = [&] { return db_.Scalar("select state from rollouts where id = " + rollout); };
  auto log_entries = [&] {
    return db_.Scalar("select count(*) from log_entries where server_id = '" + server.MachineId + "'");
  };

  RolloutRunner runner{pool_, clock_, 20ms, 4};
  std::size_t taken = 0;
  boost::asio::co_spawn(io_, TakeUpInto(runner, taken), boost::asio::detached);
  ASSERT_TRUE(RunUntil([&] { return taken == 1; }));
  // Real time passes, the test's clock does not: the server waits in a running rollout.
  EXPECT_FALSE(RunUntil([&] { return state() != "waiting"; }, 500ms));
  EXPECT_EQ(rollout_state(), "running");
  EXPECT_EQ(log_entries(), "0");

  clock_->Advance(kUntilTheWindow);
  // The loop turns one handler at a time here: the database is asked every 50th.
  EXPECT_TRUE(RunUntil([&, turns = 0]() mutable { return ++turns % 50 == 0 && rollout_state() == "done"; })) << state();
  EXPECT_EQ(state(), "done");
  EXPECT_NE(log_entries(), "0");
}

TEST_F(MaintenanceWindowTest, ARolloutServerWithAnUpdateRunningWaitsAndIsStartedAgain) {
  SimulatedFleet fleet({"--agents", "1", "--port", "0", "--address", "127.66.9.1", "--step-delay", "0"});
  database::Server server =
      AddServer(fleet.Agent(0).machine_id, {.agent = fleet.Agent(0).endpoint, .hostname = "busy"});
  const std::string group = GroupWithWindow(server.MachineId);
  // One server a wave.
  const std::string rollout = RolloutOf(group);
  auto state = [&] { return db_.Scalar("select state from rollout_servers where rollout_id = " + rollout); };
  auto rollout_state = [&] { return db_.Scalar("select state from rollouts where id = " + rollout); };

  test::LogCapture log;
  RolloutRunner runner{pool_, clock_, 20ms, 4};
  runner.offline_recheck = 20ms;
  std::size_t taken = 0;
  boost::asio::co_spawn(io_, TakeUpInto(runner, taken), boost::asio::detached);
  ASSERT_TRUE(RunUntil([&] { return taken == 1; }));
  // Another update holds the server when its window opens.
  Sql("update servers set status = 1 where machine_id = '" + server.MachineId + "'");
  clock_->Advance(kUntilTheWindow);
  ASSERT_TRUE(RunUntil([&, turns = 0]() mutable {
    return ++turns % 50 == 0 && !log.LinesContaining("Rollout server busy").empty() && state() == "waiting";
  })) << state();
  EXPECT_EQ(rollout_state(), "running");

  // Once it is free, the server is started again at the next look of the test's clock.
  Sql("update servers set status = 0 where machine_id = '" + server.MachineId + "'");
  EXPECT_TRUE(RunUntil([&, turns = 0]() mutable {
    if (++turns % 50 != 0) return false;
    clock_->Advance(20ms);
    return rollout_state() == "done";
  })) << state();
  EXPECT_EQ(state(), "done");
}

TEST_F(MaintenanceWindowTest, AServerOfflineThroughItsWindowHoldsNeitherItsWaveNorTheRollout) {
  SimulatedFleet fleet({"--agents", "2", "--port", "0", "--address", "127.66.10.1", "--step-delay", "0"});
  database::Server down =
      AddServer(fleet.Agent(0).machine_id, {.agent = fleet.Agent(0).endpoint, .hostname = "a-down"});
  database::Server up = AddServer(fleet.Agent(1).machine_id, {.agent = fleet.Agent(1).endpoint, .hostname = "b-up"});
  const std::string group = GroupWithWindow(down.MachineId);
  Sql("insert into server_tags (server_id, key, value) values ('" + up.MachineId + "', 'window', 'night')");
  Sql("update servers set is_online = false where machine_id = '" + down.MachineId + "'");
  // One server a wave: the offline one is the canary.
  const std::string rollout = RolloutOf(group);
  auto server_state = [&](const database::Server& server) {
    return db_.Scalar("select state || ' ' || wave || ' ' || error from rollout_servers where rollout_id = " + rollout +
                      " and server_id = '" + server.MachineId + "'");
  };
  auto rollout_state = [&] { return db_.Scalar("select state from rollouts where id = " + rollout); };
  // Moves the test's clock by `step` every 50th turn of the loop until `done`.
  auto until = [&](auto done, std::chrono::milliseconds step) {
    return RunUntil([&, turns = 0]() mutable {
      if (++turns % 50 != 0) return false;
      clock_->Advance(step);
      return done();
    });
  };

  RolloutRunner runner{pool_, clock_, 20ms, 4};
  runner.offline_recheck = 20ms;
  std::size_t taken = 0;
  boost::asio::co_spawn(io_, TakeUpInto(runner, taken), boost::asio::detached);
  ASSERT_TRUE(RunUntil([&] { return taken == 1; }));
  clock_->Advance(kUntilTheWindow);
  ASSERT_TRUE(until(
      [&] {
        return db_.Scalar("select count(*) from rollout_servers where rollout_id = " + rollout +
                          " and offline_in_window_at is not null") == "1";
      },
      0ms));
  EXPECT_EQ(server_state(down), "waiting 0 ") << "offline in its window: it waits in it";

  // The window closes (Tuesday 02:00 in Berlin) with the canary still offline: it moves to the
  // next wave, the first wave ends, and the second waits for the next window.
  clock_->Advance(4h);
  ASSERT_TRUE(until([&] { return server_state(down) == "waiting 1 "; }, 0ms)) << server_state(down);
  ASSERT_TRUE(until([&] { return rollout_state() == "running"; }, 20ms));
  EXPECT_EQ(server_state(up), "waiting 1 ");

  // A week later the window opens again: the other server updates, the offline one is skipped
  // once that window closed too.
  clock_->Advance(std::chrono::hours(24 * 7) - 4h);
  ASSERT_TRUE(until([&] { return server_state(up) == "done 1 "; }, 0ms)) << server_state(up);
  EXPECT_EQ(server_state(down), "waiting 1 ");
  clock_->Advance(4h);
  ASSERT_TRUE(until([&] { return rollout_state() == "done"; }, 20ms)) << server_state(down);
  EXPECT_EQ(server_state(down), "skipped 1 " + std::string(database::kOfflineThroughWindows));
}

}  // namespace
}  // namespace orlane::background
