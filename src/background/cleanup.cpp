/*
 * Runs the nightly cleanup as four independent steps, each awaited in turn: adding day tables,
 * deleting old data points, then expired pairing tokens, then old audit entries. A step's error is
 * logged and does not stop the ones after it. They share one flag, which decides at the end
 * whether the run counts as failed.
 */
#include "background/cleanup.h"

#include "background/metrics.h"
#include "database/audit.h"
#include "database/datapoints.h"
#include "database/pavilo.h"
#include "database/pg/pool.h"
#include "logging/log.h"
#include "util/env.h"

namespace orlane::background {

util::Result<std::int64_t> AuditRetentionDaysFromEnvironment() {
  constexpr const char* kName = "AUDIT_LOG_RETENTION_DAYS";
  auto days = util::GetEnvPositive(kName, 365);
  if (!days) return days.error();
  // The limit itself is allowed: 100000 passes and 100001 is refused, with the variable's raw text
  // in the error.
  if (*days > kMaxAuditRetentionDays) return util::Error(std::string("invalid ") + kName + ": " + util::GetEnv(kName));
  return static_cast<std::int64_t>(*days);
}

boost::asio::awaitable<void> CleanupJob::Run() const {
  bool failed = false;
  // A change of the day tables that did not get its locks (a long dump) is left to the next run:
  // the days ahead and the row-by-row deletion of a day cover a night missed.
  if (util::Status prepared =
          co_await database::AddDataPointDays(*pool, database::DataPointDayBounds(std::chrono::system_clock::now()));
      !prepared && database::IsLockTimeout(prepared.error())) {
    logging::Warn("Left the data point days to add for the next cleanup", {{"error", prepared.error()}});
  } else if (!prepared) {
    logging::Error("Failed to prepare data point days", {{"error", prepared.error()}});
    failed = true;
  }
  // A lock timeout only warns and leaves the flag alone, as in the step before; other errors mark
  // the run as failed.
  if (util::Status deleted = co_await database::DeleteOldDataPoints(*pool);
      !deleted && database::IsLockTimeout(deleted.error())) {
    logging::Warn("Left the data point days to drop for the next cleanup", {{"error", deleted.error()}});
  } else if (!deleted) {
    logging::Error("Failed to cleanup data points", {{"error", deleted.error()}});
    failed = true;
  }
  if (auto deleted = co_await database::DeleteExpiredPaviloTokens(*pool); !deleted) {
    logging::Error("Failed to cleanup pairing tokens", {{"error", deleted.error()}});
    failed = true;
  }
  if (auto deleted = co_await database::DeleteOldAuditEntries(*pool, audit_retention_days); !deleted) {
    logging::Error("Failed to cleanup audit log", {{"error", deleted.error()}});
    failed = true;
  }
  // Counted once per run, however many steps failed.
  if (failed) CountJobFailure(kJobCleanup);
}

}  // namespace orlane::background
