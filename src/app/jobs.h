#pragma once
// The background jobs of the process, wired at start-up right after the scheduler exists.

#include "app/startup.h"

namespace orlane::app {

// Reads PACKAGE_REFRESH_CONCURRENCY first; an invalid value is returned and nothing is
// scheduled. Then, in this order: schedules the cleanup job every day at 00:00 local time (a refused expression
// is logged as "Failed to schedule cleanup job" and the start goes on); starts the initial
// refresh on a task of its own (one system information run, then, once that run has started
// its per-server tasks, one package run; not awaited); schedules the package refresh every
// hour, and the system information refresh and the processor alert job every 15 minutes.
// Needs services.pool, .notifier, .mailer and .scheduler.
util::Status ScheduleJobs(Services& services);

}  // namespace orlane::app
