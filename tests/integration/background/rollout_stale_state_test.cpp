// Rollouts, held updates and tag changes against state that changes under them: a window removed
// while a wave sleeps for it, a window that closes while held updates run, a database outage
// while a rollout waits between waves, a server deleted while a bulk tag change runs.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "background/held_updates.h"
#include "background/packages.h"
#include "background/rollouts.h"
#include "database/migrate.h"
#include "database/rollouts.h"
#include "database/tags.h"
#include "integration/background/refresh_fixture.h"
#include "mailer/notify.h"
#include "support/manual_clock.h"
#include "support/simulated_fleet.h"
#include "util/time.h"

namespace orlane::background {
namespace {

using namespace std::chrono_literals;
using orlane::testing::SimulatedFleet;

// Monday 2027-01-04 12:00 UTC; the window below opens at 21:00 UTC that day.
WallTime Noon() { return *util::ParseTime("2027-01-04T12:00:00Z"); }

boost::asio::awaitable<void> Pause(std::chrono::milliseconds how_long) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, how_long);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

class RolloutStaleStateTest : public testing::RefreshTest {
 protected:
  // A rollout over the servers tagged role=web, one per wave, an hour between waves: its id.
  std::string RolloutOfWeb(const std::string& group) {
    database::RolloutPlan plan;
    plan.group_id = std::stoll(group);
    plan.first_wave_count = 1;
    plan.wave_size = 1;
    plan.wave_wait_seconds = 3600;
    auto id = Run(database::CreateRollout(*pool_, plan, "test"));
    if (!id) throw std::runtime_error(id.error().Message());
    return std::to_string(*id);
  }
  std::string WebGroup(const std::vector<std::string>& machine_ids) {
    for (const std::string& id : machine_ids) {
      Sql("insert into server_tags (server_id, key, value) values ('" + id + "', 'role', 'web')");
    }
    return Scalar(
        "insert into server_groups (name, all_of) values ('Web', '[{\"key\":\"role\",\"value\":\"web\"}]') "
        "returning id");
  }
  // Turns the loop, moving the test's clock by `step` every 50th turn, until `done`.
  template <class Done>
  bool AdvancingUntil(Done done, std::chrono::milliseconds step) {
    return RunUntil(
        [&, turns = 0]() mutable {
          if (++turns % 50 != 0) return false;
          clock_->Advance(step);
          return done();
        },
        std::chrono::seconds(60));
  }
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>(Noon());
};

TEST_F(RolloutStaleStateTest, AServerWhoseWindowWasRemovedWhileItsWaveSleptStartsWithoutWaitingForTheOldOpening) {
  SimulatedFleet fleet({"--agents", "1", "--port", "0", "--address", "127.66.21.1", "--step-delay", "0"});
  database::Server server = AddServer(fleet.Agent(0).machine_id, {.agent = fleet.Agent(0).endpoint, .hostname = "w"});
  const std::string group = WebGroup({server.MachineId});
  Sql("insert into group_windows (group_id, time_zone, days, start_minute, end_minute) values (" + group +
      ", 'UTC', '[\"mon\"]', 1260, 1320)");
  const std::string rollout = RolloutOfWeb(group);
  auto state = [&] { return db_.Scalar("select state from rollout_servers where rollout_id = " + rollout); };

  RolloutRunner runner{pool_, clock_, 20ms, 4};
  boost::asio::co_spawn(io_, RunRollouts(runner), boost::asio::detached);
  ASSERT_TRUE(RunUntil([&] { return db_.Scalar("select state from rollouts where id = " + rollout) == "running"; }));
  EXPECT_FALSE(RunUntil([&] { return state() != "waiting"; }, 300ms)) << "outside its window";

  // The operator removes the window: the server may start now, nine hours before the old opening.
  Sql("delete from group_windows where group_id = " + group);
  const WallTime removed = clock_->Now();
  // The old opening is nine hours away: six hours of the test's clock are more than enough.
  EXPECT_TRUE(AdvancingUntil([&] { return state() != "waiting" || clock_->Now() - removed > 6h; }, 30min));
  EXPECT_NE(state(), "waiting") << "still waiting "
                                << std::chrono::duration_cast<std::chrono::minutes>(clock_->Now() - removed).count()
                                << " minutes after its window was removed";
  EXPECT_TRUE(AdvancingUntil([&] { return state() == "done"; }, 0ms)) << state();
  EXPECT_LT(clock_->Now(), Noon() + 9h) << "it waited for the opening of the window that is gone";
}

TEST_F(RolloutStaleStateTest, HeldUpdatesLeftWhenTheWindowClosesWaitForTheNextOne) {
  // Transactions of a few seconds: the window closes while the first server updates.
  SimulatedFleet fleet({"--agents", "2", "--port", "0", "--address", "127.66.22.1", "--step-delay", "20"});
  std::vector<database::Server> servers;
  for (std::size_t i = 0; i < 2; ++i) {
    servers.push_back(AddAgent(fleet.Agent(i).endpoint, fleet.Agent(i).machine_id, "held-" + std::to_string(i), true));
  }
  const std::string group = WebGroup({servers[0].MachineId, servers[1].MachineId});
  // Mondays 21:00-22:00 UTC.
  Sql("insert into group_windows (group_id, time_zone, days, start_minute, end_minute) values (" + group +
      ", 'UTC', '[\"mon\"]', 1260, 1320)");
  RefreshPackagesJob refresh{pool_, notifier_, std::make_shared<mailer::Mailer>(1), 1, clock_};
  for (const database::Server& server : servers) Run(refresh.RefreshServer(server));
  ASSERT_EQ(Count("select count(*) from held_updates"), 2);
  auto updated = [&](const database::Server& server) {
    return db_.Scalar("select count(*) from log_entries where server_id = '" + server.MachineId + "'") != "0";
  };

  clock_->Advance(9h + 30min);  // 21:30, inside the window
  HeldUpdatesJob held{pool_, notifier_, clock_, 1};
  bool ended = false;
  boost::asio::co_spawn(
      io_, [&]() -> boost::asio::awaitable<void> { co_await held.Run(); }, [&](std::exception_ptr) { ended = true; });
  ASSERT_TRUE(RunUntil([&] { return updated(servers[0]) || updated(servers[1]); }));
  const std::size_t second = updated(servers[0]) ? 1 : 0;
  clock_->Advance(1h);  // 22:30: the window has closed
  ASSERT_TRUE(RunUntil([&] { return ended; }, 60s));
  EXPECT_FALSE(updated(servers[second])) << "updated after its window closed";
  EXPECT_EQ(db_.Scalar("select count(*) from held_updates where server_id = '" + servers[second].MachineId + "'"), "1");
}

TEST_F(RolloutStaleStateTest, ABulkTagChangeRacingTheDeletionOfOneOfItsServersIsRefusedAsUnknownServers) {
  AddServer("m-keep");
  AddServer("m-gone");
  const database::TagChange change{{{"env", "prod"}}, {}};
  const std::vector<std::string> ids{"m-keep", "m-gone"};
  std::optional<util::Status> changed;
  Run([&]() -> boost::asio::awaitable<void> {
    auto tx = co_await pool_->Begin();
    EXPECT_TRUE(tx) << tx.error().Message();
    auto deleted = co_await tx->Query("delete from servers where machine_id = 'm-gone'");
    EXPECT_TRUE(deleted) << deleted.error().Message();
    auto change_tags = [&]() -> boost::asio::awaitable<void> {
      changed = co_await database::ChangeTags(*pool_, ids, change);
    };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, change_tags(), boost::asio::detached);
    // The change found both servers and waits for the deleting transaction's row lock.
    co_await Pause(300ms);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(co_await tx->Commit());
    while (!changed) co_await Pause(20ms);
  }());
  ASSERT_FALSE(*changed) << "the change of a deleted server succeeded";
  EXPECT_TRUE(database::IsUnknownServers(changed->error()))
      << "refused as a failure of the database (500): " << changed->error().Message();
}

// A database outage while a rollout waits for its next wave, with its own cluster to stop.
TEST(RolloutOutage, ARolloutWaitingForItsNextWaveIsDrivenAgainAfterTheDatabaseCameBack) {
  orlane::testing::OwnCluster cluster;
  ASSERT_FALSE(cluster.Url().empty());
  boost::asio::io_context io;
  orlane::testing::TestDatabase db(cluster.Url());
  auto setup = orlane::testing::RunCoroutine(
      io, database::SetupDatabase(io.get_executor(), database::pg::PoolOptions{db.ConnectionString(), 4}));
  ASSERT_TRUE(setup) << setup.error().Message();
  std::shared_ptr<database::pg::Pool> pool = *setup;
  // Two offline servers: each is skipped at its turn, the second an hour after the first.
  for (const std::string id : {"m-a", "m-b"}) {
    database::Server server;
    server.MachineId = id;
    server.Hoster = "hoster";
    server.CommunicationHost = id + ".example";
    server.CommunicationPort = 4242;
    server.CommunicationToken = "token-" + id;
    for (const util::Status& step :
         {orlane::testing::RunCoroutine(io, database::InsertServer(*pool, server)),
          orlane::testing::RunCoroutine(io, database::UpdateSystemInfo(*pool, id, id, 1024, 60)),
          orlane::testing::RunCoroutine(io, database::SetOnline(*pool, id, false))}) {
      ASSERT_TRUE(step) << step.error().Message();
    }
    db.Exec("insert into server_tags (server_id, key, value) values ('" + id + "', 'role', 'web')");
  }
  const std::string group = db.Scalar(
      "insert into server_groups (name, all_of) values ('Web', '[{\"key\":\"role\",\"value\":\"web\"}]') "
      "returning id");
  database::RolloutPlan plan;
  plan.group_id = std::stoll(group);
  plan.first_wave_count = 1;
  plan.wave_size = 1;
  plan.wave_wait_seconds = 3600;
  auto created = orlane::testing::RunCoroutine(io, database::CreateRollout(*pool, plan, "test"));
  ASSERT_TRUE(created) << created.error().Message();
  const std::string rollout = std::to_string(*created);
  auto clock = std::make_shared<test::ManualClock>(Noon());
  auto turn_until = [&](auto done, std::chrono::milliseconds step, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int turns = 1; std::chrono::steady_clock::now() < deadline; ++turns) {
      io.restart();
      io.run_one_for(20ms);
      if (turns % 50 != 0) continue;
      clock->Advance(step);
      if (done()) return true;
    }
    return false;
  };
  auto state = [&] {
    return db.Scalar("select state || ' ' || coalesce(owner, '-') from rollouts where id = " + rollout);
  };

  RolloutRunner runner{pool, clock, 20ms, 4};
  boost::asio::co_spawn(io, RunRollouts(runner), boost::asio::detached);
  ASSERT_TRUE(turn_until([&] { return state().starts_with("waiting " + pool->Instance()); }, 0ms, 10s)) << state();

  cluster.ShutDown();
  turn_until([] { return false; }, 20ms, 2s);  // the rollout's task looks at it while the database is away
  cluster.StartAgain();
  // An hour and more later on the test's clock the second wave is due.
  clock->Advance(2h);
  EXPECT_TRUE(turn_until([&] { return state().starts_with("done"); }, 1s, 15s))
      << "rollout left as \"" << state() << "\" after the database came back (this instance: " << pool->Instance()
      << ")";
  pool->Close();
}

}  // namespace
}  // namespace orlane::background
