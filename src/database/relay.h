#pragma once
// The relay VPN client of a managed server as the relay service reports it (never stored),
// and the relay ids kept on `servers`.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/pg/queryable.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::database {

namespace asio = boost::asio;

struct RelayClient {
  std::int64_t Id = 0;
  std::string Name;
  std::string PublicKey;
  std::string PrivateKey;
  std::string PresharedKey;
  std::int64_t RelayServerId = 0;
  std::string AllocatedIp;
  std::string AllowedIp;
  bool Enabled = false;
};
// As the relay service spells it. Never stored.
constexpr auto FieldsOf(const RelayClient* /*record*/) {
  using util::JsonField;
  return std::tuple{JsonField("id", &RelayClient::Id),
                    JsonField("name", &RelayClient::Name),
                    JsonField("publicKey", &RelayClient::PublicKey),
                    JsonField("privateKey", &RelayClient::PrivateKey),
                    JsonField("presharedKey", &RelayClient::PresharedKey),
                    JsonField("relayServerId", &RelayClient::RelayServerId),
                    JsonField("allocatedIp", &RelayClient::AllocatedIp),
                    JsonField("allowedIp", &RelayClient::AllowedIp),
                    JsonField("enabled", &RelayClient::Enabled)};
}
// The JSON without privateKey and presharedKey (what the server details show).
void WriteJsonWithoutKeys(util::JsonWriter& w, const RelayClient& c);

// The relay pair of one managed server.
struct RelayedServer {
  std::int64_t RelayClientId = 0;
  std::int64_t RelayServerId = 0;
};
constexpr auto FieldsOf(const RelayedServer* /*record*/) {
  return std::tuple{util::Field("", "relay_client_id", &RelayedServer::RelayClientId),
                    util::Field("", "relay_server_id", &RelayedServer::RelayServerId)};
}

// relay_client_id and relay_server_id of every server where both are set; no order.
asio::awaitable<util::Result<std::vector<RelayedServer>>> GetRelayedServers(pg::Queryable& db);

// Sets (or, with nullopt, clears) both relay ids of the server; ErrServerNotFound (rows.h)
// when no server has the machine id.
asio::awaitable<util::Status> SetRelayIds(pg::Queryable& db, const std::string& machine_id,
                                          std::optional<std::int64_t> relay_server_id,
                                          std::optional<std::int64_t> relay_client_id);

}  // namespace orlane::database
