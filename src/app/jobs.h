#pragma once
// The background jobs of the process, wired at start-up right after the scheduler exists.

#include <chrono>

#include "app/startup.h"
#include "util/result.h"

namespace orlane::app {

// How often the interval jobs run.
struct JobIntervals {
  std::chrono::seconds sysinfo{std::chrono::minutes(15)};
  std::chrono::seconds packages{std::chrono::hours(1)};
  std::chrono::seconds cpu_alert{std::chrono::minutes(15)};
};

// SYSINFO_REFRESH_INTERVAL (default 900), PACKAGE_REFRESH_INTERVAL (3600) and CPU_ALERT_INTERVAL
// (900), in seconds. Fails with "invalid <name>: <value>" for anything but a positive number.
util::Result<JobIntervals> JobIntervalsFromEnvironment();

// Reads PACKAGE_REFRESH_CONCURRENCY and the intervals first; an invalid value is returned and
// nothing is scheduled. Then, in this order: schedules the cleanup job every day at 00:00 local
// time (a refused expression is logged as "Failed to schedule cleanup job" and the start goes
// on); starts the initial refresh on a task of its own (one system information run, then, once
// that run has started its per-server tasks, one package run; not awaited); schedules the
// package refresh, the system information refresh and the processor alert job at their
// intervals; starts the rollout runner (background/rollouts.h; ROLLOUT_CONCURRENCY is read with
// the others). Needs services.pool, .notifier, .mailer and .scheduler.
//
// Every run is shared with the other instances on the database (background/claimed_run.h):
// each job runs once per period over all of them. Each run of the initial refresh takes its
// job's lock: it is left out while another instance is running that job, and otherwise runs (a
// restarted instance refreshes at once, as a single instance always did) and records the period
// of the moment of the start as run, so that the other instances' runs due later in that period
// skip it.
util::Status ScheduleJobs(Services& services);

}  // namespace orlane::app
