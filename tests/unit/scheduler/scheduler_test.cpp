/*
 * Drives the scheduler with a clock moved by hand, so that hours pass without real waiting.
 * Advance moves the clock and then polls the loop until nothing is ready. The jobs record when and
 * for which period they start and can be held suspended until released, which makes overlapping
 * and delayed runs visible. Covered are interval and cron due times, runs that come due while one
 * is busy, the numbering of periods, and jobs that throw.
 */
#include "background/scheduler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/scoped_env.h"

namespace orlane::background {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-02-01T12:00:00.700Z
const WallTime kStart = system_clock::from_time_t(1769947200) + 700ms;

// A job whose runs can be held open: each run records its start and waits until released.
class GatedJob {
 public:
  // The optional counter is shared by several jobs and not owned; it shows how many runs are
  // active across them.
  explicit GatedJob(asio::io_context& io, test::ManualClock& clock, int* active_total = nullptr)
      : gate_(io, asio::steady_timer::time_point::max()), clock_(clock), active_total_(active_total) {}

  // The returned job keeps a pointer to this object, which must therefore outlive every run.
  Job AsJob() {
    return [this](Period period) -> asio::awaitable<void> { return Run(period); };
  }
  // Lets one waiting run go on. With no run waiting it does nothing, and it is not remembered for
  // a later one.
  void Release() { gate_.cancel_one(); }
  // The flag is cleared first so that later runs pass the gate without waiting; then the runs
  // already waiting are let go.
  void ReleaseAlways() { held_ = false, gate_.cancel(); }

  std::vector<WallTime> starts;
  std::vector<Period> periods;
  int active = 0;
  int max_active = 0;
  int finished = 0;
  int max_active_total = 0;

 private:
  asio::awaitable<void> Run(Period period) {
    // The moment the run really starts, which for a delayed run is later than its due time.
    starts.push_back(clock_.Now());
    periods.push_back(period);
    active += 1;
    max_active = std::max(max_active, active);
    if (active_total_) {
      *active_total_ += 1;
      max_active_total = std::max(max_active_total, *active_total_);
    }
    // The cancellation arrives as an error code instead of an exception, so the bookkeeping below
    // still takes place.
    if (held_) co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    active -= 1;
    if (active_total_) *active_total_ -= 1;
    finished += 1;
  }

  // Set to the farthest time point, so a wait on it ends by cancellation and not by expiry.
  asio::steady_timer gate_;
  test::ManualClock& clock_;
  int* active_total_;
  bool held_ = true;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void Advance(WallTime::duration by) {
    clock_->Advance(by);
    Drain();
  }
  void Drain() {
    // A context that has run out of work is stopped and would run nothing more without this
    // restart.
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>(kStart);
  asio::io_context io_;
  // Declared last because it is built from the loop and the clock; it is also destroyed before
  // them.
  Scheduler scheduler_{io_.get_executor(), clock_};
};

TEST_F(SchedulerTest, IntervalRunsOneIntervalAfterSchedulingOnWholeSeconds) {
  GatedJob job(io_, *clock_);
  job.ReleaseAlways();
  scheduler_.AddInterval(15min, job.AsJob());
  Drain();
  EXPECT_TRUE(job.starts.empty()) << "must not run at once";
  Advance(14min + 59s);
  EXPECT_TRUE(job.starts.empty());
  // The clock started at 12:00:00.700 and now shows 12:14:59.700, so 300 ms bring it to the full
  // quarter hour.
  Advance(300ms);  // 12:15:00.000, the sub-second part of the start dropped
  ASSERT_EQ(job.starts.size(), 1u);
  EXPECT_EQ(job.starts[0], system_clock::from_time_t(1769947200) + 15min);
  Advance(15min);
  Advance(15min);
  ASSERT_EQ(job.starts.size(), 3u);
  EXPECT_EQ(job.starts[2], system_clock::from_time_t(1769947200) + 45min);
}

TEST_F(SchedulerTest, EffectiveIntervalIsWholeSecondsAndAtLeastOne) {
  // Fractions are cut off, not rounded; what would become zero is raised to one second.
  EXPECT_EQ(Scheduler::EffectiveInterval(1500ms), 1s);
  EXPECT_EQ(Scheduler::EffectiveInterval(90'900ms), 90s);
  EXPECT_EQ(Scheduler::EffectiveInterval(200ms), 1s);
  EXPECT_EQ(Scheduler::EffectiveInterval(0s), 1s);
}

TEST_F(SchedulerTest, ARunDueWhileThePreviousIsBusyWaitsForItAndOnlyTheLatestWaits) {
  test::LogCapture log;
  GatedJob job(io_, *clock_);
  scheduler_.AddInterval(1h, job.AsJob());
  Advance(1h);
  EXPECT_EQ(job.starts.size(), 1u);
  Advance(1h);  // due while the first run still works
  EXPECT_TRUE(log.LinesContaining("Scheduled run left out").empty()) << "one run may wait";
  Advance(1h);  // due as well: it takes the waiting one's place
  EXPECT_EQ(job.starts.size(), 1u);
  EXPECT_EQ(job.active, 1);
  const Period noon = 1769947200;
  // The run due at 14:00 (noon + 7200) gives way to the one due at 15:00 (noon + 10800), and one
  // log line names both.
  EXPECT_EQ(log.LinesContaining("msg=\"Scheduled run left out: the previous run is still busy\" period=" +
                                std::to_string(noon + 7200) + " instead=" + std::to_string(noon + 10800))
                .size(),
            1u);

  job.Release();
  Drain();
  EXPECT_EQ(job.finished, 1);
  EXPECT_EQ(job.starts.size(), 2u) << "the delayed run starts as soon as the previous one ends";
  EXPECT_EQ(job.starts[1], kStart + 3h) << "it starts when the first ends, not at its due time";
  job.Release();
  Drain();
  EXPECT_EQ(job.finished, 2);
  EXPECT_EQ(job.starts.size(), 2u) << "no run for the due time left out";
  EXPECT_EQ(job.max_active, 1);
  // A delayed run is still the run of its own due time.
  EXPECT_EQ(job.periods, (std::vector<Period>{noon + 3600, noon + 10800}));

  // Ending the delayed run late does not shift the schedule: the next due time is 16:00.
  Advance(1h);  // the schedule goes on from the last due time
  EXPECT_EQ(job.starts.size(), 3u);
  EXPECT_EQ(job.periods.back(), noon + 14400);
}

TEST(SchedulerPeriods, EveryProcessGivesADueTimeTheSamePeriod) {
  const WallTime noon = system_clock::from_time_t(1769947200);  // 2026-02-01T12:00:00Z
  const Period quarter_past_noon = 1769947200 + 900;
  struct IntervalCase {
    WallTime due;
    WallTime::duration interval;
    Period period;
  } intervals[] = {
      // Processes started at different moments tick at different times of one slice.
      {noon + 15min, 15min, quarter_past_noon},
      {noon + 22min + 33s, 15min, quarter_past_noon},
      {noon + 29min + 59s + 900ms, 15min, quarter_past_noon},
      {noon + 30min, 15min, quarter_past_noon + 900},
      {noon + 59min, 1h, 1769947200},
      {noon + 3s, 2s, 1769947202},
      {noon + 3s, 200ms, 1769947203},  // intervals below a second count as one second
      {system_clock::from_time_t(-5), 15min, -900},
  };
  // The due time is rounded down to a multiple of the interval: 12:22:33 is 1353 s after noon and
  // gives noon + 900. Rounding goes towards the past before 1970 too, so -5 gives -900 and not 0.
  for (const auto& c : intervals) {
    EXPECT_EQ(Scheduler::IntervalPeriod(c.due, c.interval), c.period)
        << c.due.time_since_epoch().count() << " every " << c.interval.count();
  }

  // Local midnight of 2026-02-02 in three zones: one period, the same on that date everywhere.
  const Period midnight = 1769990400;  // 2026-02-02T00:00:00 read as if it were UTC
  // The period is the local clock time read as UTC. Midnight in EST5EDT is 05:00 UTC, yet it gets
  // the same number as midnight in the other zones.
  struct CronCase {
    const char* zone;
    WallTime local_midnight;
  } crons[] = {
      {"UTC0", system_clock::from_time_t(midnight)},
      {"EST5EDT", system_clock::from_time_t(midnight + 5 * 3600)},
      {"JST-9", system_clock::from_time_t(midnight - 9 * 3600)},
  };
  for (const auto& c : crons) {
    // CronPeriod takes no zone argument; it depends on the zone set for the process.
    test::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(Scheduler::CronPeriod(c.local_midnight), midnight) << c.zone;
    EXPECT_EQ(Scheduler::CronPeriod(c.local_midnight + 24h), midnight + 86400) << c.zone;
  }
}

TEST_F(SchedulerTest, DifferentJobsRunAtTheSameTime) {
  int active_total = 0;
  GatedJob packages(io_, *clock_, &active_total);
  GatedJob sysinfo(io_, *clock_, &active_total);
  scheduler_.AddInterval(15min, packages.AsJob());
  scheduler_.AddInterval(15min, sysinfo.AsJob());
  Advance(15min);
  // Both jobs are held at their gates, so a total of 2 shows that the second did not wait for the
  // first.
  EXPECT_EQ(active_total, 2);
  packages.ReleaseAlways();
  sysinfo.ReleaseAlways();
  Drain();
  EXPECT_EQ(active_total, 0);
}

TEST_F(SchedulerTest, CronEntryRunsWhenTheWallClockReachesItsTime) {
  // Needed so that "0 0" means midnight UTC, twelve hours after the starting noon.
  test::ScopedTimeZone zone("UTC0");
  GatedJob job(io_, *clock_);
  job.ReleaseAlways();
  ASSERT_TRUE(scheduler_.AddCron("0 0 * * *", job.AsJob()));
  Advance(11h + 59min);  // 23:59:00.7
  EXPECT_TRUE(job.starts.empty());
  Advance(1min);
  ASSERT_EQ(job.starts.size(), 1u);
  Advance(24h);
  ASSERT_EQ(job.starts.size(), 2u);
  EXPECT_EQ(job.starts[1] - job.starts[0], 24h);
  EXPECT_EQ(job.periods, (std::vector<Period>{1769990400, 1769990400 + 86400}));
}

TEST_F(SchedulerTest, RefusedCronExpressionSchedulesNothing) {
  GatedJob job(io_, *clock_);
  util::Status added = scheduler_.AddCron("0 0 * *", job.AsJob());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "invalid cron expression \"0 0 * *\": expected 5 fields, found 4");
}

TEST_F(SchedulerTest, AJobThatThrowsIsLoggedAndRunsAgain) {
  test::LogCapture log;
  int runs = 0;
  // The co_return is never reached, but it makes the lambda a coroutine, so the exception comes
  // out of the awaited run and not out of the call that creates it.
  scheduler_.AddInterval(1s, [&runs](Period) -> asio::awaitable<void> {
    runs += 1;
    throw std::runtime_error("boom");
    co_return;
  });
  Advance(1s);
  Advance(1s);
  // The second run shows that the exception did not end the schedule.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(log.LinesContaining("msg=\"Scheduled job failed\" error=boom").size(), 2u);
}

}  // namespace
}  // namespace orlane::background
