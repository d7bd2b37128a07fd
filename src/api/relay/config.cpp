#include "api/relay/config.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fleet/relay.h"
#include "logging/log.h"
#include "util/json_object.h"

namespace orlane::api::relay {

namespace asio = boost::asio;

util::Status ReadJson(const boost::json::value& v, config& c) {
  return util::ReadJsonObject(v, c, util::NullObject::Refused);
}

namespace {

asio::awaitable<void> Reconfigure(fleet::RelayPushContext context, config change) {
  auto status = co_await fleet::ReconfigureRelay(context, change.relayServerId, change.relayClientId);
  if (!status) logging::Error("Failed to update relay config", {{"error", status.error()}});
}

}  // namespace

http::Handler relayNotification(common::Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto change = util::ParseJson<config>(req.Body());
    if (!change) {
      w.WriteHeader(500);
      co_return;
    }
    fleet::RelayPushContext context{services.executor, services.pool, services.client};
    asio::co_spawn(services.executor, Reconfigure(context, *change), asio::detached);
    w.WriteHeader(202);
    co_return;
  };
}

}  // namespace orlane::api::relay
