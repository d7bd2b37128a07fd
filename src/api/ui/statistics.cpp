#include "api/ui/statistics.h"

#include "database/datapoints.h"
#include "database/pg/pool.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

using common::GetServerCtx;
using common::Services;

namespace {

// A handler that answers with one series of the server, or 500 with `failure`.
template <class Read>
http::Handler SeriesHandler(Services services, Read read, const char* failure) {
  return [services, read, failure](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto series = co_await read(*services.pool, GetServerCtx(req));
    if (!series) {
      co_await common::SendError(w, 500, failure, series.error());
      co_return;
    }
    co_await common::SendJson(w, *series);
  };
}

}  // namespace

http::Handler getCpuDataPoints(Services services) {
  return SeriesHandler(std::move(services), database::GetCpuDataPoints, "Failed to fetch cpu data points");
}

http::Handler getMemoryDataPoints(Services services) {
  return SeriesHandler(std::move(services), database::GetMemoryDataPoints, "Failed to fetch memory data points");
}

http::Handler getDiskDataPoints(Services services) {
  return SeriesHandler(std::move(services), database::GetDiskDataPoints, "Failed to fetch disk data points");
}

http::Handler getBlockDeviceDataPoints(Services services) {
  return SeriesHandler(std::move(services), database::GetBlockDeviceDataPoints,
                       "Failed to fetch block device data points");
}

}  // namespace orlane::api::ui
