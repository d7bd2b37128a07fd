#pragma once
// The relay VPN client of a managed server as the relay service reports it (never stored),
// and the relay ids kept on `servers`.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/pg/queryable.h"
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
// Members in order: id, name, publicKey, privateKey, presharedKey, relayServerId,
// allocatedIp, allowedIp, enabled.
void WriteJson(util::JsonWriter& w, const RelayClient& c);
// The same without privateKey and presharedKey (what the server details show).
void WriteJsonWithoutKeys(util::JsonWriter& w, const RelayClient& c);
util::Status ReadJson(const boost::json::value& v, RelayClient& c);

// The relay pair of one managed server.
struct RelayedServer {
  std::int64_t RelayClientId = 0;
  std::int64_t RelayServerId = 0;
};

// relay_client_id and relay_server_id of every server where both are set; no order.
asio::awaitable<util::Result<std::vector<RelayedServer>>> GetRelayedServers(pg::Queryable& db);

// Sets (or, with nullopt, clears) both relay ids of the server; ErrServerNotFound (rows.h)
// when no server has the machine id.
asio::awaitable<util::Status> SetRelayIds(pg::Queryable& db, const std::string& machine_id,
                                          std::optional<std::int64_t> relay_server_id,
                                          std::optional<std::int64_t> relay_client_id);

}  // namespace orlane::database
