#pragma once
// Scheduled runs shared by every instance of the server on one database: each period of a job
// (see Period in background/scheduler.h) runs on one instance only, and runs of one job never
// overlap across instances.
//
// A run takes the job's lock (database/job_claims.h) without waiting, then claims its period,
// and holds the lock until it returns:
//  - another instance is running the job: skipped; a period that becomes due there meanwhile
//    waits for that run and then runs there, as on a single instance;
//  - the period (or a later one) was claimed already: skipped (not at start-up, see ClaimKind);
//  - otherwise it runs here.
// An instance that dies loses its lock with its database connection; the next period's run on
// a live instance takes the job on. A live instance whose lock session ends while the run works
// (the database restarted, the connection broke) takes the lock again at once, so that no other
// instance starts the job beside that run.
//
//   scheduler.AddInterval(15min, [pool, job](Period period) {
//     return RunClaimed(pool, "refresh-sysinfo", period, [job] { return job.Run(); });
//   });

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "background/scheduler.h"

namespace orlane::database::pg {
class Pool;
}

namespace orlane::background {

// How a run treats its period: a scheduled run claims it and runs only if it won it; the run at
// start-up of an instance runs whether or not the period ran already (a restarted instance
// refreshes at once, as a single one always did) and records the period as run, so that runs of
// the other instances due later in that period skip it.
enum class ClaimKind { KScheduled, KAtStart };

// Runs `run` as the run of `job` for `period` unless it is skipped (see above). Logs "Running
// scheduled job" at info (kAtStart: "Running job at start" at debug) before it runs and "Scheduled job runs elsewhere"
// at debug when it skips (attributes `job` and `period`). When the lock or the claim fails, logs "Failed to claim
// scheduled job" at error (attributes `job` and `error`) and skips. While `run` works, a lock
// whose session ends is taken again on a new session ("Scheduled job lost its lock" at warning,
// "Scheduled job took its lock again" at info; every second while the database cannot be
// reached; "Scheduled job runs beside another instance's run" at error when another took it
// meanwhile, and the run goes on). The lock is given up when `run` returns or throws (an
// exception is passed on). True when `run` ran; such a run is counted with its time, as failed
// when it threw (background/metrics.h).
boost::asio::awaitable<bool> RunClaimed(std::shared_ptr<database::pg::Pool> pool, std::string job, Period period,
                                        std::function<boost::asio::awaitable<void>()> run,
                                        ClaimKind kind = ClaimKind::KScheduled);

}  // namespace orlane::background
