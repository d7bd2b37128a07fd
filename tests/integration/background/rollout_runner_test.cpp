// The rollout runner against a database that other instances share: an instance writes a
// rollout's progress only while it owns the rollout.

#include <gtest/gtest.h>

#include <chrono>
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
  // A rollout in one wave over the servers given, which no instance owns yet: its id.
  std::string RolloutOf(const std::vector<std::string>& machine_ids) {
    for (const std::string& id : machine_ids) {
      Sql("insert into server_tags (server_id, key, value) values ('" + id + "', 'role', 'web')");
    }
    const std::string group = Scalar(
        "insert into server_groups (name, all_of) values ('Web', '[{\"key\":\"role\",\"value\":\"web\"}]') "
        "returning id");
    database::RolloutPlan plan;
    plan.group_id = std::stoll(group);
    plan.first_wave_count = static_cast<std::int64_t>(machine_ids.size());
    plan.wave_size = 1;
    auto id = Run(database::CreateRollout(*pool_, plan, "test"));
    if (!id) throw std::runtime_error(id.error().Message());
    return std::to_string(*id);
  }
  std::string RolloutState(const std::string& id) { return Scalar("select state from rollouts where id = " + id); }
  std::string ServerState(const std::string& id) {
    return Scalar("select string_agg(state, ',' order by position) from rollout_servers where rollout_id = " + id);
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

}  // namespace
}  // namespace orlane::background
