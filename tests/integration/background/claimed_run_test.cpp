// Scheduled runs shared by instances on one database: claims against a real PostgreSQL, with a
// pool per "instance" on the same database.

#include "background/claimed_run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/job_claims.h"
#include "support/log_capture.h"
#include "support/test_database.h"
#include "support/time_limits.h"

namespace orlane::background {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr Period kPeriod = 1769947200;  // 2026-02-01T12:00:00Z
constexpr Period kNext = kPeriod + 900;

asio::awaitable<void> Sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A run that says it started and works until the gate opens.
asio::awaitable<void> Hold(bool& started, asio::steady_timer& gate) {
  started = true;
  co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
}

class ClaimedRunTest : public testing::DatabaseTest {
 public:
  void SetUp() override {
    DatabaseTest::SetUp();
    auto other = database::pg::Pool::Create(io_.get_executor(), {db_.ConnectionString(), 4});
    ASSERT_TRUE(other);
    instances = {pool_, *other};
  }

  // A run that counts itself and works for a moment, so that runs started together overlap.
  std::function<asio::awaitable<void>()> CountingRun() {
    return [this]() -> asio::awaitable<void> { return Count(); };
  }
  asio::awaitable<void> Count() {
    ++runs;
    ++active;
    max_active = std::max(max_active, active);
    co_await Sleep(20ms);
    --active;
  }

  // Claims of `period` by `count` runs started together on alternating instances; how many ran.
  asio::awaitable<int> ClaimTogether(Period period, int count) {
    auto executor = co_await asio::this_coro::executor;
    int ran = 0, ended = 0;
    for (int i = 0; i < count; ++i) {
      asio::co_spawn(executor, RunClaimed(instances[i % 2], "refresh-sysinfo", period, CountingRun()),
                     [&](std::exception_ptr, bool r) { ran += r, ++ended; });
    }
    EXPECT_TRUE(co_await test::AsyncWaitUntil([&] { return ended == count; }))
        << ended << " of " << count << " claims ended";
    co_return ran;
  }

  // Starts the first instance's run of "refresh-packages" for kPeriod, working until `gate` is
  // cancelled, and completes once it has started; `ended` is set when it has ended.
  asio::awaitable<void> StartHeldRun(asio::steady_timer& gate, bool& ended) {
    bool started = false;
    auto held = [&started, &gate] { return Hold(started, gate); };
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, RunClaimed(instances[0], "refresh-packages", kPeriod, held),
                   [&ended](std::exception_ptr, bool) { ended = true; });
    EXPECT_TRUE(co_await test::AsyncWaitUntil([&started] { return started; })) << "the held run did not start";
  }

  // The first column of the first row, or "".
  std::string Scalar(const std::string& sql) {
    auto result = Run(pool_->Query(sql));
    if (!result) throw std::runtime_error(result.error().Message());
    return result->RowCount() > 0 ? std::string((*result)[0].Text(result->ColumnName(0))) : std::string();
  }

  // Scalar() for use inside a coroutine that the test runs.
  asio::awaitable<std::string> ScalarOf(const std::string& sql) {
    auto result = co_await pool_->Query(sql);
    if (!result) throw std::runtime_error(result.error().Message());
    co_return result->RowCount() > 0 ? std::string((*result)[0].Text(result->ColumnName(0))) : std::string();
  }

  std::vector<std::shared_ptr<database::pg::Pool>> instances;
  int runs = 0, active = 0, max_active = 0;
};

TEST_F(ClaimedRunTest, OfClaimsForOnePeriodExactlyOneRunsAndEachNextPeriodHasAWinner) {
  for (Period period : {kPeriod, kNext, kNext + 900}) {
    const int before = runs;
    EXPECT_EQ(Run(ClaimTogether(period, 8)), 1) << period;
    EXPECT_EQ(runs - before, 1) << period;
  }
  EXPECT_EQ(max_active, 1);
  // Once a period has run, neither it nor an earlier one runs again, on either instance.
  for (Period period : {kNext + 900, kPeriod}) {
    for (const auto& instance : instances) {
      EXPECT_FALSE(Run(RunClaimed(instance, "refresh-sysinfo", period, CountingRun()))) << period;
    }
  }
  // Jobs are claimed apart.
  EXPECT_TRUE(Run(RunClaimed(pool_, "cpu-alert", kPeriod, CountingRun())));
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(Scalar("select string_agg(job || '=' || period, ' ' order by job) from job_claims"),
            "cpu-alert=1769947200 refresh-sysinfo=1769949000");
}

TEST_F(ClaimedRunTest, ARunLongerThanItsPeriodIsNeitherOverlappedNorStartedTwice) {
  struct Outcome {
    bool later_period_while_busy, same_period_while_busy, later_period_afterwards;
  };
  auto scenario = [](ClaimedRunTest& t) -> asio::awaitable<Outcome> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer gate(executor, asio::steady_timer::time_point::max());
    bool ended = false;
    co_await t.StartHeldRun(gate, ended);
    Outcome outcome{};
    // The other instance's next period comes while the first run still works.
    outcome.later_period_while_busy = co_await RunClaimed(t.instances[1], "refresh-packages", kNext, t.CountingRun());
    outcome.same_period_while_busy = co_await RunClaimed(t.instances[1], "refresh-packages", kPeriod, t.CountingRun());
    gate.cancel();
    EXPECT_TRUE(co_await test::AsyncWaitUntil([&] { return ended; })) << "the held run did not end";
    // The run that waited for the long one on its own instance goes ahead now.
    outcome.later_period_afterwards = co_await RunClaimed(t.instances[0], "refresh-packages", kNext, t.CountingRun());
    co_return outcome;
  };
  Outcome outcome = Run(scenario(*this));
  EXPECT_FALSE(outcome.later_period_while_busy);
  EXPECT_FALSE(outcome.same_period_while_busy);
  EXPECT_TRUE(outcome.later_period_afterwards);
  EXPECT_EQ(runs, 1);
}

TEST_F(ClaimedRunTest, AClaimerThatDiesDoesNotBlockTheNextPeriod) {
  test::LogCapture log;
  // An instance takes the lock, claims its period and dies in its run: its connection closes
  // without a word.
  auto lock = Run(database::JobLock::TryLock(*instances[0], "cleanup"));
  ASSERT_TRUE(lock && *lock);
  auto claimed = Run((*lock)->ClaimPeriod(kPeriod));
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_FALSE(Run(RunClaimed(instances[1], "cleanup", kNext, CountingRun()))) << "runs elsewhere while it lives";
  EXPECT_EQ(log.LinesContaining("msg=\"Scheduled job runs elsewhere\" job=cleanup period=1769948100").size(), 1u);
  lock->reset();

  auto take_over = [](ClaimedRunTest& t) -> asio::awaitable<bool> {
    // The server drops the dead session's lock a moment after its connection closed.
    for (int i = 0; i < 500; ++i) {
      if (co_await RunClaimed(t.instances[1], "cleanup", kNext, t.CountingRun())) co_return true;
      co_await Sleep(10ms);
    }
    co_return false;
  };
  EXPECT_TRUE(Run(take_over(*this)));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(Run(RunClaimed(instances[1], "cleanup", kPeriod, CountingRun()))) << "the dead one's period stays run";
  EXPECT_EQ(log.LinesContaining("msg=\"Running scheduled job\" job=cleanup period=1769948100").size(), 1u);
}

TEST_F(ClaimedRunTest, ARunAtStartGoesAheadInARunPeriodButNeverBesideARunningOne) {
  auto at_start = [](ClaimedRunTest& t, Period period) {
    return RunClaimed(t.instances[1], "refresh-sysinfo", period, t.CountingRun(), ClaimKind::KAtStart);
  };
  EXPECT_TRUE(Run(RunClaimed(pool_, "refresh-sysinfo", kNext, CountingRun())));
  // A restart within the period that ran refreshes again, and the period stays run.
  EXPECT_TRUE(Run(at_start(*this, kNext)));
  EXPECT_FALSE(Run(RunClaimed(pool_, "refresh-sysinfo", kNext, CountingRun())));
  // A start early in a period counts as its run for the others.
  EXPECT_TRUE(Run(at_start(*this, kNext + 900)));
  EXPECT_FALSE(Run(RunClaimed(pool_, "refresh-sysinfo", kNext + 900, CountingRun())));
  EXPECT_EQ(Scalar("select period from job_claims where job = 'refresh-sysinfo'"), "1769949000");
  // A start that comes while another instance runs the job leaves it out.
  auto lock = Run(database::JobLock::TryLock(*pool_, "refresh-sysinfo"));
  ASSERT_TRUE(lock && *lock);
  EXPECT_FALSE(Run(at_start(*this, kNext + 1800)));
  EXPECT_EQ(runs, 3);
}

TEST_F(ClaimedRunTest, ARunWhoseLockSessionEndsTakesItsLockAgainSoNoOtherRunStartsBesideIt) {
  test::LogCapture log;
  const std::string lock_holders =
      "select coalesce(string_agg(pid::text, ','), '') from pg_locks where locktype = 'advisory' and granted "
      "and database = (select oid from pg_database where datname = current_database())";
  auto scenario = [&lock_holders](ClaimedRunTest& t) -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer gate(executor, asio::steady_timer::time_point::max());
    bool ended = false;
    co_await t.StartHeldRun(gate, ended);
    // The database ends the session that holds the lock, as a restart of it would.
    const std::string first = co_await t.ScalarOf(lock_holders);
    const std::string terminate = "select pg_terminate_backend(" + first + ")";
    EXPECT_EQ(co_await t.ScalarOf(terminate), "t") << "the lock's session was not ended";
    bool taken_again = false;
    for (int i = 0; i < 1000 && !taken_again; ++i) {
      const std::string holders = co_await t.ScalarOf(lock_holders);
      taken_again = !holders.empty() && holders != first;
      if (!taken_again) co_await Sleep(10ms);
    }
    EXPECT_TRUE(taken_again) << "the run did not take its lock again";
    // The other instance's next period comes while the run still works.
    bool beside_it = co_await RunClaimed(t.instances[1], "refresh-packages", kNext, t.CountingRun());
    gate.cancel();
    EXPECT_TRUE(co_await test::AsyncWaitUntil([&] { return ended; })) << "the held run did not end";
    co_return beside_it;
  };
  EXPECT_FALSE(Run(scenario(*this)));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(log.LinesContaining("msg=\"Scheduled job lost its lock\" job=refresh-packages error=").size(), 1u);
  EXPECT_EQ(log.LinesContaining("msg=\"Scheduled job took its lock again\" job=refresh-packages").size(), 1u);
  // The run gave the lock up when it ended.
  EXPECT_TRUE(Run(RunClaimed(instances[1], "refresh-packages", kNext, CountingRun())));
}

TEST_F(ClaimedRunTest, AClaimFromAClockFarAheadGivesWayButOneOfAZoneAheadOfUtcStands) {
  const Period now = Scheduler::IntervalPeriod(std::chrono::system_clock::now(), 15min);
  // A local-time period of a zone twelve hours ahead of UTC, and the claim of an instance whose
  // clock read ten years ahead for a while.
  const Period zone_ahead = now + 12 * 3600;
  const Period clock_ahead = now + Period{10} * 365 * 86400;
  struct Case {
    const char* name;
    Period claimed;
    ClaimKind kind;
    bool runs;
    Period claimed_after;
  };
  const Case cases[] = {
      {"zone ahead, scheduled run", zone_ahead, ClaimKind::KScheduled, false, zone_ahead},
      {"zone ahead, run at start", zone_ahead, ClaimKind::KAtStart, true, zone_ahead},
      {"clock ahead, scheduled run", clock_ahead, ClaimKind::KScheduled, true, now},
      {"clock ahead, run at start", clock_ahead, ClaimKind::KAtStart, true, now},
  };
  for (const Case& c : cases) {
    Sql("delete from job_claims");
    Sql("insert into job_claims (job, period) values ('cleanup', " + std::to_string(c.claimed) + ")");
    EXPECT_EQ(Run(RunClaimed(instances[1], "cleanup", now, CountingRun(), c.kind)), c.runs) << c.name;
    EXPECT_EQ(Scalar("select period from job_claims where job = 'cleanup'"), std::to_string(c.claimed_after)) << c.name;
  }
  // Once the wrong clock's claim has given way, the next period runs once again.
  EXPECT_TRUE(Run(RunClaimed(pool_, "cleanup", now + 900, CountingRun())));
  EXPECT_FALSE(Run(RunClaimed(instances[1], "cleanup", now + 900, CountingRun())));
  EXPECT_EQ(runs, 4);
}

TEST_F(ClaimedRunTest, FailuresSkipTheRunOrPassOnAndLeaveNoLockBehind) {
  test::LogCapture log;
  auto unreachable = database::pg::Pool::Create(io_.get_executor(), {"host=127.0.0.1 port=1 dbname=none", 1});
  ASSERT_TRUE(unreachable);
  EXPECT_FALSE(Run(RunClaimed(*unreachable, "cpu-alert", kPeriod, CountingRun())));
  EXPECT_EQ(runs, 0);
  auto failed = log.LinesContaining("msg=\"Failed to claim scheduled job\" job=cpu-alert error=");
  EXPECT_EQ(failed.size(), 1u) << ::testing::PrintToString(log.Lines());

  // A run that throws passes the exception on and gives the lock up.
  auto throwing = []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  EXPECT_THROW(Run(RunClaimed(pool_, "cpu-alert", kPeriod, throwing)), std::runtime_error);
  EXPECT_TRUE(Run(RunClaimed(instances[1], "cpu-alert", kNext, CountingRun())));
  EXPECT_EQ(Scalar("select count(*) from pg_locks where locktype = 'advisory' and database = "
                   "(select oid from pg_database where datname = current_database())"),
            "0");
}

}  // namespace
}  // namespace orlane::background
