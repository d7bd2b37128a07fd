#include "background/cleanup.h"

#include "background/metrics.h"
#include "database/datapoints.h"
#include "database/pavilo.h"
#include "database/pg/pool.h"
#include "logging/log.h"

namespace orlane::background {

boost::asio::awaitable<void> CleanupJob::Run() const {
  bool failed = false;
  if (util::Status deleted = co_await database::DeleteOldDataPoints(*pool); !deleted) {
    logging::Error("Failed to cleanup data points", {{"error", deleted.error()}});
    failed = true;
  }
  if (auto deleted = co_await database::DeleteExpiredPaviloTokens(*pool); !deleted) {
    logging::Error("Failed to cleanup pairing tokens", {{"error", deleted.error()}});
    failed = true;
  }
  if (failed) CountJobFailure(kJobCleanup);
}

}  // namespace orlane::background
