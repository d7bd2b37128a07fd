/*
 * Answers with the server's latest data point through ServerReadHandler, whose default FailureLog
 * leaves a failure unlogged there.
 */
#include "api/app/statistics.h"

#include "api/common/answer.h"
#include "database/datapoints.h"

namespace orlane::api::app {

http::Handler getLatestDataPoints(common::Services services) {
  return common::ServerReadHandler(std::move(services), database::GetLatestDataPoint,
                                   "Failed to fetch latest data point");
}

}  // namespace orlane::api::app
