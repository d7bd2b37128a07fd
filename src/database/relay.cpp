#include "database/relay.h"

#include "database/rows.h"

namespace orlane::database {

namespace {

void WriteRelayClient(util::JsonWriter& w, const RelayClient& c, bool with_keys) {
  w.BeginObject();
  w.Field("id", c.Id).Field("name", c.Name).Field("publicKey", c.PublicKey);
  if (with_keys) w.Field("privateKey", c.PrivateKey).Field("presharedKey", c.PresharedKey);
  w.Field("relayServerId", c.RelayServerId)
      .Field("allocatedIp", c.AllocatedIp)
      .Field("allowedIp", c.AllowedIp)
      .Field("enabled", c.Enabled);
  w.EndObject();
}

}  // namespace

void WriteJson(util::JsonWriter& w, const RelayClient& c) { WriteRelayClient(w, c, true); }
void WriteJsonWithoutKeys(util::JsonWriter& w, const RelayClient& c) { WriteRelayClient(w, c, false); }

util::Status ReadJson(const boost::json::value& v, RelayClient& c) {
  util::JsonObjectReader r(v);
  r.Field("id", c.Id)
      .Field("name", c.Name)
      .Field("publicKey", c.PublicKey)
      .Field("privateKey", c.PrivateKey)
      .Field("presharedKey", c.PresharedKey)
      .Field("relayServerId", c.RelayServerId)
      .Field("allocatedIp", c.AllocatedIp)
      .Field("allowedIp", c.AllowedIp)
      .Field("enabled", c.Enabled);
  return r.Finish();
}

asio::awaitable<util::Result<std::vector<RelayedServer>>> GetRelayedServers(pg::Queryable& db) {
  auto result = co_await db.Query(
      "select relay_client_id, relay_server_id from servers "
      "where relay_client_id is not null and relay_server_id is not null");
  if (!result) co_return result.error();
  co_return MapRows<RelayedServer>(*result, [](const pg::Row& row, RelayedServer& s) {
    return pg::RowReader(row)
        .Read("relay_client_id", s.RelayClientId)
        .Read("relay_server_id", s.RelayServerId)
        .Finish();
  });
}

asio::awaitable<util::Status> SetRelayIds(pg::Queryable& db, const std::string& machine_id,
                                          std::optional<std::int64_t> relay_server_id,
                                          std::optional<std::int64_t> relay_client_id) {
  co_return StatusOfServerUpdate(
      co_await db.Query("update servers set relay_server_id = $2, relay_client_id = $3 where machine_id = $1",
                        machine_id, relay_server_id, relay_client_id));
}

}  // namespace orlane::database
