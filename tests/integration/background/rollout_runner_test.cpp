// The rollout runner against a database that other instances share: an instance writes a
// rollout's progress only while it owns the rollout.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "background/rollouts.h"
#include "database/rollouts.h"
#include "integration/background/refresh_fixture.h"
#include "support/manual_clock.h"
#include "support/simulated_fleet.h"
#include "util/time.h"

namespace orlane::background {
namespace {

using namespace std::chrono_literals;
using orlane::testing::SimulatedFleet;

WallTime Noon() { return *util::ParseTime("2027-01-04T12:00:00Z"); }

class RolloutRunnerTest : public testing::RefreshTest {
 protected:
  // A rollout over the servers given (in one wave unless told, then waves of one), which no
  // instance owns yet: its id.
  std::string RolloutOf(const std::vector<std::string>& machine_ids, std::size_t first_wave = 0) {
    for (const std::string& id : machine_ids) {
      Sql("insert into server_tags (server_id, key, value) values ('" + id + "', 'role', 'web')");
    }
    const std::string group = Scalar(
        "insert into server_groups (name, all_of) values ('Web', '[{\"key\":\"role\",\"value\":\"web\"}]') "
        "returning id");
    database::RolloutPlan plan;
    plan.group_id = std::stoll(group);
    plan.first_wave_count = static_cast<std::int64_t>(first_wave == 0 ? machine_ids.size() : first_wave);
    plan.wave_wait_seconds = 3600;
    plan.wave_size = 1;
    auto id = Run(database::CreateRollout(*pool_, plan, "test"));
    if (!id) throw std::runtime_error(id.error().Message());
    return std::to_string(*id);
  }
  // Both read on a connection of the test's own: Run would wait for a task left running.
  // Both read on a connection of the test's own: Run would wait for a task left running.
  std::string RolloutState(const std::string& id) { return db_.Scalar("select state from rollouts where id = " + id); }
  std::string ServerState(const std::string& id) {
    return db_.Scalar("select string_agg(state, ',' order by position) from rollout_servers where rollout_id = " + id);
  }
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>(Noon());
};

TEST_F(RolloutRunnerTest, EveryWriteOfTheRunnerChangesARolloutOnlyForItsOwner) {
  AddServer("m-one", {.hostname = "one"});
  const std::string rollout = RolloutOf({"m-one"});
  const std::int64_t id = std::stoll(rollout);
  const std::string& me = pool_->Instance();
  struct Case {
    const char* name;
    const char* rollout_state;    // before the write
    std::function<bool()> write;  // whether it reports a change
    std::function<std::string()> changed;
    std::string unchanged;
  };
  const Case cases[] = {
      {"wave start", "waiting", [&] { return *Run(database::StartRolloutWave(*pool_, id, 0, me)); },
       [&] { return RolloutState(rollout); }, "waiting"},
      {"server state", "running",
       [&] { return *Run(database::SetRolloutServerState(*pool_, id, me, "m-one", "failed", "x")); },
       [&] { return ServerState(rollout); }, "waiting"},
      {"wave end", "running", [&] { return !Run(database::EndRolloutWave(*pool_, id, 0, Noon(), me))->empty(); },
       [&] { return RolloutState(rollout); }, "running"},
  };
  for (const Case& c : cases) {
    Sql("update rollouts set owner = 'other', state = '" + std::string(c.rollout_state) + "' where id = " + rollout);
    Sql("update rollout_servers set state = 'waiting' where rollout_id = " + rollout);
    EXPECT_FALSE(c.write()) << c.name;
    EXPECT_EQ(c.changed(), c.unchanged) << c.name << " by an instance that does not own it";
    Sql("update rollouts set owner = '" + me + "' where id = " + rollout);
    EXPECT_TRUE(c.write()) << c.name;
    EXPECT_NE(c.changed(), c.unchanged) << c.name << " by its owner";
  }
}

TEST_F(RolloutRunnerTest, ARolloutTakenOverIsNotDrivenFurther) {
  SimulatedFleet fleet({"--agents", "1", "--port", "0", "--address", "127.66.10.1", "--step-delay", "0"});
  AddServer(fleet.Agent(0).machine_id, {.agent = fleet.Agent(0).endpoint, .hostname = "web"});
  const std::string rollout = RolloutOf({fleet.Agent(0).machine_id});
  Sql("update rollouts set owner = 'other' where id = " + rollout);

  RolloutRunner runner{pool_, clock_, 20ms, 4};
  Run(runner.Drive(std::stoll(rollout)));
  EXPECT_EQ(RolloutState(rollout), "waiting");
  EXPECT_EQ(ServerState(rollout), "waiting");
  EXPECT_EQ(Scalar("select owner from rollouts where id = " + rollout), "other");
}

TEST_F(RolloutRunnerTest, AWaveThatEndedWhilePausedOrUnownedIsEndedBeforeTheNext) {
  AddServer("m-first", {.hostname = "a-first"});
  AddServer("m-second", {.hostname = "b-second"});
  const std::string rollout = RolloutOf({"m-first", "m-second"}, 1);
  auto rollout_is = [&](const std::string& what) {
    return db_.Scalar(
               "select state || ' ' || coalesce((next_wave_at = '2027-01-04T13:00:00Z')::text, '-') || ' ' || reason "
               "from rollouts "
               "where id = " +
               rollout) == what;
  };
  const struct {
    const char* name;
    const char* first;  // the first wave's server, ended
    const char* state;  // the rollout's, after a resume ("waiting") or as its stopped owner left it
    std::string after;
  } cases[] = {
      {"failed, resumed", "failed", "waiting", "stopped - wave 1: 1 servers failed"},
      {"failed, taken over", "failed", "running", "stopped - wave 1: 1 servers failed"},
      // Last: its task waits out the hour to the next wave on the test's clock.
      {"done, resumed", "done", "waiting", "waiting true "},
  };
  // The tasks use their runner until they end: kept for the whole test.
  std::deque<RolloutRunner> runners;
  for (const auto& c : cases) {
    Sql("update rollouts set state = '" + std::string(c.state) + "', current_wave = 0, next_wave_at = null, " +
        "reason = '', finished_at = null, owner = '" + pool_->Instance() + "' where id = " + rollout);
    Sql("update rollout_servers set state = case wave when 0 then '" + std::string(c.first) +
        "' else 'waiting' end where rollout_id = " + rollout);
    RolloutRunner& runner = runners.emplace_back(RolloutRunner{pool_, clock_, 20ms, 4});
    boost::asio::co_spawn(io_, runner.Drive(std::stoll(rollout)), boost::asio::detached);
    EXPECT_TRUE(RunUntil([&, turns = 0]() mutable { return ++turns % 50 == 0 && rollout_is(c.after); })) << c.name;
    EXPECT_EQ(ServerState(rollout), std::string(c.first) + ",waiting") << c.name;
  }
  // The task that waits sees a cancellation after a poll interval and ends.
  Sql("update rollouts set state = 'cancelled' where id = " + rollout);
  EXPECT_TRUE(RunUntil([&, turns = 0]() mutable {
    if (++turns % 50 != 0) return false;
    clock_->Advance(20ms);
    return db_.Scalar("select coalesce(owner, '') from rollouts where id = " + rollout).empty();
  }));
}

}  // namespace
}  // namespace orlane::background
