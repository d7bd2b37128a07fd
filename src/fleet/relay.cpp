#include "fleet/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <string>
#include <tuple>

#include "database/pg/pool.h"
#include "fleet/agent.h"
#include "logging/log.h"
#include "protocol/client.h"
#include "protocol/commands.h"
#include "relay/api.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::fleet {

namespace {

struct RelayConfiguration {
  std::string configuration;
};

constexpr auto FieldsOf(const RelayConfiguration* /*record*/) {
  return std::tuple{util::JsonField("configuration", &RelayConfiguration::configuration)};
}

}  // namespace

asio::awaitable<util::Status> ReconfigureRelay(RelayPushContext context, std::int64_t relay_server_id,
                                               std::optional<std::int64_t> relay_client_id) {
  auto servers = co_await database::GetServersByRelay(*context.pool, relay_server_id, relay_client_id);
  if (!servers) co_return servers.error();
  for (database::Server& server : *servers) {
    asio::co_spawn(asio::make_strand(context.executor), reconfigureServerWithRelay(context, std::move(server)),
                   asio::detached);
  }
  co_return util::Status{};
}

asio::awaitable<void> reconfigureServerWithRelay(RelayPushContext context, database::Server server) {
  auto configuration = co_await relay::GetRelayClientConfig(*context.client, server);
  if (!configuration) {
    logging::Error("Failed to get relay client config", {{"error", configuration.error()}});
    co_return;
  }
  protocol::Request request = protocol::MakeRequest(protocol::CommandWireguard, protocol::ActionUpdate,
                                                    protocol::VersionV2, RelayConfiguration{std::move(*configuration)});
  protocol::Client<boost::json::value> agent(EndpointOf(server));
  auto response = co_await agent.SendRequest(request);
  if (!response) {
    logging::Error("Failed to send request to update relay config",
                   {{"server", server.Hostname}, {"error", response.error()}});
    co_return;
  }
  if (response->StatusCode != protocol::StatusCodeSuccess) {
    logging::Error("Failed to send request to update relay config",
                   {{"server", server.Hostname}, {"status", response->StatusCode}});
  }
}

}  // namespace orlane::fleet
