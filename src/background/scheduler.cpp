/*
 * Runs jobs at the due times of cron expressions or fixed intervals. Each entry has two coroutines
 * on one strand: Tick waits for the due times and puts the period in `waiting`, and RunWhenDue
 * takes it out and runs the job. The timer `wake` never expires in practice; cancelling it is the
 * signal between the two.
 */
#include "background/scheduler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ctime>
#include <exception>
#include <optional>

#include "background/cron.h"
#include "logging/log.h"

namespace orlane::background {

namespace asio = boost::asio;
using std::chrono::system_clock;

// One scheduled job. Its ticker and runner coroutines share the entry's strand, so the queue of
// due runs needs no lock.
struct Scheduler::Entry {
  // Members are initialized in the order of their declaration, so `strand` must stay declared
  // before `wake`, which is built on it.
  Entry(asio::any_io_executor executor, std::shared_ptr<Clock> clock, Job job)
      : executor(executor),
        strand(asio::make_strand(executor)),
        wake(strand, asio::steady_timer::time_point::max()),
        clock(std::move(clock)),
        job(std::move(job)) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer wake;  // cancelled to tell the runner that a run is due
  std::shared_ptr<Clock> clock;
  Job job;
  // The due time after `previous`; nullopt when there is none.
  std::function<std::optional<WallTime>(WallTime previous)> next;
  std::function<Period(WallTime due)> period;
  std::optional<Period> waiting;  // of the run that is due and not started
};

namespace {

// The reference to the job stays valid because RunWhenDue holds the entry while it awaits this. An
// exception let through would end RunWhenDue and with it the entry.
asio::awaitable<void> RunOnce(const Job& job, Period period) {
  try {
    co_await job(period);
  } catch (const std::exception& e) {
    logging::Error("Scheduled job failed", {{"error", e.what()}});
  } catch (...) {
    logging::Error("Scheduled job failed", {{"error", "unknown exception"}});
  }
}

}  // namespace

Scheduler::Scheduler(asio::any_io_executor executor, std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)), clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {}

std::chrono::seconds Scheduler::EffectiveInterval(system_clock::duration interval) {
  // The cast cuts off the fraction: 1500 ms gives 1 s, while 400 ms gives 0 and is raised to 1 s.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval);
  return seconds < std::chrono::seconds(1) ? std::chrono::seconds(1) : seconds;
}

Period Scheduler::IntervalPeriod(WallTime due, system_clock::duration interval) {
  const std::int64_t step = EffectiveInterval(interval).count();
  const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(due.time_since_epoch()).count();
  // With a step of 60, 125 gives 120. The second modulo serves times before 1970, where % is
  // negative: -5 gives -60, not 0.
  return seconds - (seconds % step + step) % step;
}

Period Scheduler::CronPeriod(WallTime due) {
  const std::time_t seconds = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(due));
  std::tm local{};
  localtime_r(&seconds, &local);
  // Reads the local fields as if they were UTC, which takes the zone out: local midnight on
  // 1970-01-02 gives 86400 everywhere.
  return timegm(&local);
}

util::Status Scheduler::AddCron(std::string_view expression, Job job) {
  util::Result<CronSchedule> schedule = CronSchedule::Parse(expression);
  if (!schedule) return schedule.error();
  auto entry = std::make_shared<Entry>(executor_, clock_, std::move(job));
  entry->next = [schedule = *schedule](WallTime previous) { return schedule.Next(previous); };
  entry->period = [](WallTime due) { return CronPeriod(due); };
  Start(std::move(entry));
  return {};
}

void Scheduler::AddInterval(system_clock::duration interval, Job job) {
  auto entry = std::make_shared<Entry>(executor_, clock_, std::move(job));
  entry->next = [step = EffectiveInterval(interval)](WallTime previous) -> std::optional<WallTime> {
    // Counted from the previous due time, so delays do not add up: added at 12:00:00.7 with 10 s,
    // it is due at 12:00:10, then 12:00:20.
    return std::chrono::floor<std::chrono::seconds>(previous) + step;
  };
  entry->period = [interval](WallTime due) { return IntervalPeriod(due, interval); };
  Start(std::move(entry));
}

asio::awaitable<void> Scheduler::Tick(std::shared_ptr<Entry> e, WallTime from) {
  for (std::optional<WallTime> due = e->next(from); due; due = e->next(*due)) {
    while (e->clock->Now() < *due) co_await e->clock->WaitUntil(*due);
    const Period period = e->period(*due);
    if (e->waiting) {
      logging::Warn("Scheduled run left out: the previous run is still busy",
                    {{"period", *e->waiting}, {"instead", period}});
    }
    e->waiting = period;
    // Set `waiting` first, then wake. A runner busy with a job misses the cancel but sees
    // `waiting` when it returns.
    e->wake.cancel();
  }
}

asio::awaitable<void> Scheduler::RunWhenDue(std::shared_ptr<Entry> e) {
  for (;;) {
    while (!e->waiting) {
      e->wake.expires_at(asio::steady_timer::time_point::max());
      // Cancelling completes the wait with an error; as_tuple returns it instead of throwing.
      co_await e->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    const Period period = *e->waiting;
    // Emptied before the run, so that a due time reached during it can be kept.
    e->waiting.reset();
    // Spawned on the plain executor so that a busy job does not block Tick on the strand; awaiting
    // it keeps runs from overlapping.
    co_await asio::co_spawn(e->executor, RunOnce(e->job, period), asio::use_awaitable);
  }
}

void Scheduler::Start(std::shared_ptr<Entry> entry) {
  const WallTime now = clock_->Now();
  // Both coroutines share ownership of the entry, so it outlives the Scheduler.
  asio::co_spawn(entry->strand, RunWhenDue(entry), asio::detached);
  asio::co_spawn(entry->strand, Tick(entry, now), asio::detached);
}

}  // namespace orlane::background
