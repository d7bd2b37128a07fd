/*
 * Fetches relay clients and their configuration from a management HTTP API with GET requests. Each
 * request is built from the address and token in the environment, and a status other than 200
 * becomes an error before the body is used. Calls for one server need both of its relay ids; the
 * full listing asks for the relay servers first and then for the clients of each.
 */
#include "relay/api.h"

#include "util/env.h"
#include "util/http_status.h"
#include "util/json_object.h"

namespace orlane::relay {

namespace {

// Server 3 and client 7 give "api/management/server/3/client/7". There is no leading slash,
// because getRelayApiRequest puts one between the base address and the path.
std::string ClientPath(std::int64_t relay_server_id, std::int64_t relay_client_id) {
  return "api/management/server/" + std::to_string(relay_server_id) + "/client/" + std::to_string(relay_client_id);
}

asio::awaitable<util::Result<http::ClientResponse>> Get(http::HttpClient& client, const std::string& path) {
  co_return co_await client.Send(getRelayApiRequest(path));
}

}  // namespace

const util::Error& ErrNoRelayClient() {
  static const util::Error error("server has no relay client");
  return error;
}

// Compares texts, so a copy of the error is recognised too, but one wrapped in further text is
// not.
bool IsNoRelayClient(const util::Error& error) {
  return !error.IsNetwork() && error.Message() == ErrNoRelayClient().Message();
}

util::Status ReadJson(const boost::json::value& v, relayServer& s) {
  return util::ReadJsonObject(v, s, util::NullObject::Refused);
}

// Both settings are read anew for each request, so a changed address or token applies from the
// next one on.
http::ClientRequest getRelayApiRequest(const std::string& path) {
  return http::ClientRequest{
      .method = "GET",
      .url = util::GetEnv("RELAY_VPN_SERVER") + "/" + path,
      .headers = {{"Authorization", "Bearer " + util::GetEnv("RELAY_VPN_SERVER_ACCESS_TOKEN")},
                  {"Content-Type", "application/json"},
                  {"Accept", "application/json"}},
      .body = {},
  };
}

// The server is changed only at the very end; on each error path it keeps the relay client it had.
asio::awaitable<util::Status> FillRelayClientForServer(http::HttpClient& client, database::Server& server) {
  if (!server.RelayClientId || !server.RelayServerId) co_return ErrNoRelayClient();
  auto response = co_await Get(client, ClientPath(*server.RelayServerId, *server.RelayClientId));
  if (!response) co_return response.error();
  if (response->status != 200) {
    co_return util::Error("failed to fetch relay client: " + util::HttpStatusText(response->status));
  }
  // Parsed as an optional and assigned as it is, so an empty result also replaces the client held
  // before.
  auto relay_client = util::ParseJson<std::optional<database::RelayClient>>(response->body);
  if (!relay_client) co_return relay_client.error();
  server.RelayClient = std::move(*relay_client);
  co_return util::Status{};
}

// Requests run one after another, one for the servers and one per server: three servers take four
// requests. The first failure ends the call with its error, and clients already collected are
// discarded. The result follows the order of the server list.
asio::awaitable<util::Result<std::vector<database::RelayClient>>> GetAllRelayClients(http::HttpClient& client) {
  auto response = co_await Get(client, "api/management/server");
  if (!response) co_return response.error();
  if (response->status != 200) {
    co_return util::Error("failed to fetch relay servers: " + util::HttpStatusText(response->status));
  }
  auto servers = util::ParseJson<std::vector<relayServer>>(response->body);
  if (!servers) co_return servers.error();

  std::vector<database::RelayClient> clients;
  for (const relayServer& server : *servers) {
    auto listed = co_await Get(client, "api/management/server/" + std::to_string(server.id) + "/client");
    if (!listed) co_return listed.error();
    if (listed->status != 200) {
      co_return util::Error("failed to fetch relay clients: " + util::HttpStatusText(listed->status));
    }
    auto some = util::ParseJson<std::vector<database::RelayClient>>(listed->body);
    if (!some) co_return some.error();
    // The clients are moved out of the parsed list, which is local to this round and not used
    // again.
    clients.insert(clients.end(), std::make_move_iterator(some->begin()), std::make_move_iterator(some->end()));
  }
  co_return clients;
}

// Returns the answer's body as plain text, unparsed.
asio::awaitable<util::Result<std::string>> GetRelayClientConfig(http::HttpClient& client,
                                                                const database::Server& server) {
  if (!server.RelayClientId || !server.RelayServerId) co_return ErrNoRelayClient();
  auto response = co_await Get(client, ClientPath(*server.RelayServerId, *server.RelayClientId) + "/config");
  if (!response) co_return response.error();
  if (response->status != 200) {
    co_return util::Error("failed to fetch relay client config: " + util::HttpStatusText(response->status));
  }
  co_return std::move(response->body);
}

}  // namespace orlane::relay
