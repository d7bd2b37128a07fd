/*
 * Runs two deletes on the shared pool, one after the other, and turns a failure that either
 * returns into a log entry, so the caller gets no status back.
 */
#include "background/cleanup.h"

#include "database/datapoints.h"
#include "database/pavilo.h"
#include "database/pg/pool.h"
#include "logging/log.h"

namespace orlane::background {

boost::asio::awaitable<void> CleanupJob::Run() const {
  if (util::Status deleted = co_await database::DeleteOldDataPoints(*pool); !deleted) {
    logging::Error("Failed to cleanup data points", {{"error", deleted.error()}});
  }
  if (auto deleted = co_await database::DeleteExpiredPaviloTokens(*pool); !deleted) {
    logging::Error("Failed to cleanup pairing tokens", {{"error", deleted.error()}});
  }
}

}  // namespace orlane::background
