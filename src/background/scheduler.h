#pragma once
// The job scheduler: cron entries (five-field expressions in local time) and constant-interval
// entries.
//
//  - A constant-interval entry first runs one interval after it was added; each next run is due
//    one interval after the previous due time. Intervals are whole seconds (the sub-second part
//    is dropped), at least one second; due times are whole seconds too.
//  - A cron entry runs whenever the wall clock reaches a minute its expression matches.
//  - Each run is a task of its own; runs of different entries may overlap without limit. Runs
//    of one entry never overlap: a run that becomes due while the previous one is busy waits
//    for it to end and then runs. At most one run waits: when another due time comes first, the
//    waiting run is left out ("Scheduled run left out: the previous run is still busy" at
//    warning, attributes `period` and `instead`) and the one waiting is that of the later due
//    time, so that a job slower than its interval runs back to back on the latest period
//    instead of falling ever further behind.
//  - Each run is told the period of its due time: a number that every process running the
//    same schedule gives the same due time, whenever it started and whatever its time zone,
//    so that processes sharing one database can agree on who runs it (see
//    background/claimed_run.h). An interval entry's period is the start, in seconds since
//    1970-01-01T00:00Z, of the interval-long slice of time since then that holds the due time
//    (IntervalPeriod); periods of one entry rise by one interval per run. A cron entry's period
//    is the due time as the local wall clock reads it, in seconds since 1970-01-01 00:00 of
//    that clock (a daily "0 0 * * *" gets the same period in every time zone on the same date;
//    runs in the second pass of an hour that the clock repeats get the periods of the first).
//
// Entries are scheduled as soon as they are added and run for as long as the executor's
// context runs; there is no removal. A job that escapes with an exception is logged at error
// and does not stop its entry.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "background/clock.h"
#include "util/result.h"

namespace orlane::background {

// Names the due time of a run; see above.
using Period = std::int64_t;

// One run of a job; called afresh for every run, with the period of its due time.
using Job = std::function<boost::asio::awaitable<void>(Period period)>;

class Scheduler {
 public:
  // Runs are spawned on `executor`; times come from `clock` (the system clock by default).
  explicit Scheduler(boost::asio::any_io_executor executor, std::shared_ptr<Clock> clock = nullptr);

  // Fails with "invalid cron expression ..." when the expression does not parse; nothing is
  // scheduled then.
  util::Status AddCron(std::string_view expression, Job job);

  // Intervals below one second count as one second.
  void AddInterval(std::chrono::system_clock::duration interval, Job job);

  // Whole seconds of `interval`, at least one.
  static std::chrono::seconds EffectiveInterval(std::chrono::system_clock::duration interval);

  // The period that an interval entry with this interval gives a run due at `due`.
  static Period IntervalPeriod(WallTime due, std::chrono::system_clock::duration interval);
  // The period that a cron entry gives a run due at `due`.
  static Period CronPeriod(WallTime due);

 private:
  struct Entry;
  void Start(std::shared_ptr<Entry> entry);
  // Waits for each due time in turn and makes its period the waiting one.
  static boost::asio::awaitable<void> Tick(std::shared_ptr<Entry> entry, WallTime from);
  // Runs the job for the waiting due time, one run after the other, each on a task of its own.
  static boost::asio::awaitable<void> RunWhenDue(std::shared_ptr<Entry> entry);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace orlane::background
