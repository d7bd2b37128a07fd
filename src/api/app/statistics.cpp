/*
 * Answers with the newest data point of the server that WithServer attached; a failure passes
 * through SendError, which can turn the 500 into 404 for a server deleted meanwhile.
 */
#include "api/app/statistics.h"

#include "database/datapoints.h"
#include "database/pg/pool.h"

namespace orlane::api::app {

http::Handler getLatestDataPoints(common::Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    auto latest = co_await database::GetLatestDataPoint(*services.pool, common::GetServerCtx(req));
    if (!latest) {
      co_await common::SendError(w, 500, "Failed to fetch latest data point", latest.error());
      co_return;
    }
    co_await common::SendJson(w, *latest);
  };
}

}  // namespace orlane::api::app
