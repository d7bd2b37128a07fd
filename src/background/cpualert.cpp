/*
 * Asks the database once for the high averages and turns each row into at most one alert; a failed
 * query counts as a failed run.
 */
#include "background/cpualert.h"

#include "background/metrics.h"
#include "database/datapoints.h"
#include "database/pg/pool.h"
#include "logging/log.h"

namespace orlane::background {

boost::asio::awaitable<void> CpuAlertJob::Run() const {
  auto averages = co_await database::GetHighCpuAverages(*alerting.pool);
  if (!averages) {
    logging::Error("Failed to fetch cpu usage", {{"error", averages.error()}});
    CountJobFailure(kJobCpuAlert);
    co_return;
  }
  for (const database::CpuAvg& average : *averages) {
    // The higher bound comes first because 95 passes both tests and must be critical.
    if (average.Usage > 90) {
      co_await monitoring::CpuAlert(alerting, average.ServerId, monitoring::kSeverityCritical, average.Usage);
    } else if (average.Usage > 75) {
      co_await monitoring::CpuAlert(alerting, average.ServerId, monitoring::kSeverityWarning, average.Usage);
    }
  }
}

}  // namespace orlane::background
