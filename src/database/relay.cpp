/*
 * Reads and sets the pair of relay ids on a server's row, and writes a relay client as JSON
 * without its two key members.
 */
#include "database/relay.h"

#include "database/pg/record_rows.h"
#include "database/rows.h"

namespace orlane::database {

namespace {

// The condition keeps nulls out of the result, which the plain integer members of RelayedServer
// could not represent.
const std::string kSelectRelayedServers = "select " + pg::ColumnList<RelayedServer>() +
                                          " from servers where relay_client_id is not null"
                                          " and relay_server_id is not null";
constexpr std::string_view kUpdateRelayIds =
    "update servers set relay_server_id = $2, relay_client_id = $3 where machine_id = $1";

}  // namespace

void WriteJsonWithoutKeys(util::JsonWriter& w, const RelayClient& c) {
  w.BeginObject();
  // This works by exclusion: a field added to FieldsOf(RelayClient) appears in the output unless
  // its key is named here as well.
  util::ForEachField<RelayClient>([&](const auto& field) {
    if (field.key != "privateKey" && field.key != "presharedKey") w.Field(field.key, c.*field.member);
  });
  w.EndObject();
}

asio::awaitable<util::Result<std::vector<RelayedServer>>> GetRelayedServers(pg::Queryable& db) {
  auto result = co_await db.Query(kSelectRelayedServers);
  if (!result) co_return result.error();
  co_return MapRows<RelayedServer>(*result, pg::RecordColumns<RelayedServer>(*result));
}

asio::awaitable<util::Status> SetRelayIds(pg::Queryable& db, const std::string& machine_id,
                                          std::optional<std::int64_t> relay_server_id,
                                          std::optional<std::int64_t> relay_client_id) {
  // Both columns are written each time, so passing one id and nullopt clears the other.
  co_return StatusOfServerUpdate(co_await db.Query(kUpdateRelayIds, machine_id, relay_server_id, relay_client_id));
}

}  // namespace orlane::database
