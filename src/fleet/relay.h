#pragma once
// Pushing relay VPN configuration to the agents that use a relay client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "database/servers.h"
#include "util/result.h"

namespace orlane::database::pg {
class Pool;
}
namespace orlane::http {
class HttpClient;
}

namespace orlane::fleet {

namespace asio = boost::asio;

// What a relay push needs; `pool` and `client` must outlive every push started with it.
struct RelayPushContext {
  asio::any_io_executor executor;
  std::shared_ptr<database::pg::Pool> pool;
  http::HttpClient* client = nullptr;
};

// Reads the servers on relay server `relayServerId` (and, when given, with relay client
// `relayClientId`) and starts one detached task per server that runs
// reconfigureServerWithRelay. Success once all are started; the store's error otherwise.
asio::awaitable<util::Status> ReconfigureRelay(RelayPushContext context, std::int64_t relay_server_id,
                                               std::optional<std::int64_t> relay_client_id);

// Fetches the server's relay client configuration and sends it to the agent with
// WIREGUARD UPDATE V2 ({"configuration": <file>}). Failures are only logged: "Failed to get
// relay client config" (error), "Failed to send request to update relay config" (server and
// error, or server and status for an answer other than 204).
asio::awaitable<void> reconfigureServerWithRelay(RelayPushContext context, database::Server server);

}  // namespace orlane::fleet
