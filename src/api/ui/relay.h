#pragma once
// The operators' relay handlers: the relay clients, the ones still free, and the assignment of
// a relay client to a server. Relay clients are written without their private and pre-shared
// keys.

#include <cstdint>
#include <tuple>
#include <vector>

#include "api/common/context.h"
#include "database/relay.h"
#include "http/router.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::api::ui {

// The body of an assignment; a member left out counts as 0. A body that is neither an object nor
// null fails to read.
struct relayClient {
  std::int64_t relayServerId = 0;
  std::int64_t relayClientId = 0;
};
constexpr auto FieldsOf(const relayClient* /*record*/) {
  return std::tuple{util::JsonField("relayServerId", &relayClient::relayServerId),
                    util::JsonField("relayClientId", &relayClient::relayClientId)};
}
util::Status ReadJson(const boost::json::value& v, relayClient& c);

// The clients that no pair of `assigned` names (same relay server id and client id), in order.
std::vector<database::RelayClient> UnassignedRelayClients(std::vector<database::RelayClient> clients,
                                                          const std::vector<database::RelayedServer>& assigned);

// GET /api/relay/client: 200 with every relay client; 500 "Failed to fetch server".
http::Handler getRelayClients(common::Services services);
// GET /api/relay/client/available: 200 with the clients no server uses; 500 "Failed to fetch
// server" (relay service) or "Failed to fetch servers" (database).
http::Handler getAvailableRelayClients(common::Services services);
// PUT /api/management/server/{machineId}/relay: stores both ids on the server, pushes the
// configuration in the background, 204; 400 / 500 "Failed to update relay client config".
http::Handler updateRelayClient(common::Services services);

}  // namespace orlane::api::ui
