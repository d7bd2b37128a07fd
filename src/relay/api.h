#pragma once
// The client of the relay VPN service's management API. RELAY_VPN_SERVER (base address without
// a trailing slash) and RELAY_VPN_SERVER_ACCESS_TOKEN are read afresh for every call. Calls
// have no time limit and run on the calling task; nothing is cached.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "database/relay.h"
#include "database/servers.h"
#include "http/client.h"
#include "util/fields.h"
#include "util/json.h"
#include "util/result.h"

namespace orlane::relay {

namespace asio = boost::asio;

// "server has no relay client": the server lacks its relay server id or its relay client id.
const util::Error& ErrNoRelayClient();
// True for the error ErrNoRelayClient() returns.
bool IsNoRelayClient(const util::Error& error);

// One entry of the relay service's server list; a value that is not an object (null included)
// fails to read.
struct relayServer {
  std::int64_t id = 0;
};
constexpr auto FieldsOf(const relayServer* /*record*/) { return std::tuple{util::JsonField("id", &relayServer::id)}; }
util::Status ReadJson(const boost::json::value& v, relayServer& s);

// A GET of RELAY_VPN_SERVER + "/" + path with the bearer token and JSON content type and
// accept headers. `path` has no leading slash.
http::ClientRequest getRelayApiRequest(const std::string& path);

// Sets server.RelayClient from the service. Errors: ErrNoRelayClient (nothing is sent), the
// transport error, "failed to fetch relay client: <code> <reason>", the decoding error.
asio::awaitable<util::Status> FillRelayClientForServer(http::HttpClient& client, database::Server& server);

// The clients of every relay server, relay server by relay server, each in the service's
// order. Errors: the transport error, "failed to fetch relay servers: <status>",
// "failed to fetch relay clients: <status>", the decoding error.
asio::awaitable<util::Result<std::vector<database::RelayClient>>> GetAllRelayClients(http::HttpClient& client);

// The WireGuard configuration file of the server's relay client, unchanged. Errors:
// ErrNoRelayClient (nothing is sent), the transport error,
// "failed to fetch relay client config: <status>".
asio::awaitable<util::Result<std::string>> GetRelayClientConfig(http::HttpClient& client,
                                                                const database::Server& server);

}  // namespace orlane::relay
