/*
 * Runs a job on one instance at a time by passing through three gates: the job's lock, the claim
 * or record of its period, and then the run itself under a kept lock. A skip or a failure at the
 * first two gates returns false, and only a run that took place returns true or throws.
 */
#include "background/claimed_run.h"

#include <chrono>
#include <exception>

#include "background/metrics.h"
#include "database/job_claims.h"
#include "database/kept_lock.h"
#include "logging/log.h"

namespace orlane::background {

namespace asio = boost::asio;

asio::awaitable<bool> RunClaimed(std::shared_ptr<database::pg::Pool> pool, std::string job, Period period,
                                 std::function<asio::awaitable<void>()> run, ClaimKind kind) {
  auto lock = co_await database::JobLock::TryLock(*pool, job);
  if (!lock) {
    logging::Error("Failed to claim scheduled job", {{"job", job}, {"error", lock.error()}});
    co_return false;
  }
  if (!*lock) {
    logging::Debug("Scheduled job runs elsewhere", {{"job", job}, {"period", period}});
    co_return false;
  }
  database::JobLock& held = **lock;
  // Stays true for a run at start whose period was recorded, so such a run does not depend on
  // winning the period.
  util::Result<bool> claimed = true;
  if (kind == ClaimKind::KScheduled) {
    claimed = co_await held.ClaimPeriod(period);
  } else if (util::Status recorded = co_await held.RecordPeriod(period); !recorded) {
    claimed = recorded.error();
  }
  if (!claimed) {
    logging::Error("Failed to claim scheduled job", {{"job", job}, {"error", claimed.error()}});
  } else if (!*claimed) {
    logging::Debug("Scheduled job runs elsewhere", {{"job", job}, {"period", period}});
  }
  if (!claimed || !*claimed) {
    co_await held.Unlock();
    co_return false;
  }
  if (kind == ClaimKind::KScheduled) {
    logging::Info("Running scheduled job", {{"job", job}, {"period", period}});
  } else {
    logging::Debug("Running job at start", {{"job", job}, {"period", period}});
  }
  database::KeptLockLog log{"Scheduled job lost its lock",
                            "Scheduled job took its lock again",
                            "Scheduled job runs beside another instance's run",
                            {"job", job}};
  // The lock moves into the keeper here, so held must not be used from this point on.
  auto kept = database::KeptLock::Keep(pool, std::move(held), std::move(log));
  std::exception_ptr failure;
  const auto started = std::chrono::steady_clock::now();
  try {
    co_await run();
  } catch (...) {
    // Kept for later because a catch block cannot co_await, and the lock has to be given up before
    // the exception goes on.
    failure = std::current_exception();
  }
  RecordJobRun(job, failure != nullptr,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  kept->Release();
  // Waits until the keeper has finished, on success and failure alike, before the caller hears of
  // the result.
  co_await kept->Released();
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

}  // namespace orlane::background
