/*
 * Answers the app's inventory reads by handing a database read to ServerReadHandler, which runs it
 * for the request's server and sends the value or the failure. Processors and network interfaces
 * need one database function each; storage joins two through LoadStorage.
 */
#include "api/app/server.h"

#include "api/common/answer.h"
#include "database/pg/pool.h"

namespace orlane::api::app {

namespace asio = boost::asio;

using common::FailureLog;
using common::ServerReadHandler;
using common::Services;

namespace {

// Has the read(pool, server) shape that ServerReadHandler calls. The first read that fails ends it
// with that error, so a half-filled Storage is never sent.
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
  return ServerReadHandler(std::move(services), database::GetServerCpu, "Failed to get server cpu info",
                           FailureLog::Logged);
}

http::Handler getServerStorage(Services services) {
  return ServerReadHandler(std::move(services), LoadStorage, "Failed to get server block device", FailureLog::Logged);
}

http::Handler getServerNetwork(Services services) {
  return ServerReadHandler(std::move(services), database::GetNetworkInterfaces, "Failed to get server network info",
                           FailureLog::Logged);
}

}  // namespace orlane::api::app
