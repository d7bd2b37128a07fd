#include "api/app/server.h"

#include "database/pg/pool.h"
#include "logging/log.h"

namespace orlane::api::app {

namespace asio = boost::asio;

using common::GetServerCtx;
using common::Services;

namespace {

// Sends value, or logs and answers `failure` with 500.
template <class T>
asio::awaitable<void> Answer(http::ResponseWriter& w, const util::Result<T>& value, const char* failure) {
  if (!value) {
    logging::Error(failure, {{"error", value.error()}});
    co_await common::SendError(w, 500, failure, value.error());
    co_return;
  }
  co_await common::SendJson(w, *value);
}

asio::awaitable<util::Result<Storage>> LoadStorage(database::pg::Pool& pool, const database::Server& server) {
  Storage out;
  auto devices = co_await database::GetBlockDevicesWithPower(pool, server);
  if (!devices) co_return devices.error();
  out.blockDevices = std::move(*devices);
  auto partitions = co_await database::GetPartitions(pool, server.MachineId);
  if (!partitions) co_return partitions.error();
  out.partitions = std::move(*partitions);
  co_return out;
}

}  // namespace

http::Handler getServerCpu(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    co_await Answer(w, co_await database::GetServerCpu(*services.pool, GetServerCtx(req)),
                    "Failed to get server cpu info");
  };
}

http::Handler getServerStorage(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    co_await Answer(w, co_await LoadStorage(*services.pool, GetServerCtx(req)), "Failed to get server block device");
  };
}

http::Handler getServerNetwork(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    co_await Answer(w, co_await database::GetNetworkInterfaces(*services.pool, GetServerCtx(req)),
                    "Failed to get server network info");
  };
}

}  // namespace orlane::api::app
