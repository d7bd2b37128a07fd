#include "api/ui/relay.h"

#include <algorithm>

#include "api/common/answer.h"
#include "database/pg/pool.h"
#include "fleet/relay.h"
#include "logging/log.h"
#include "relay/api.h"
#include "util/json_object.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

using common::SendError;
using common::Services;

namespace {

// A list of relay clients as the operators' API writes it: without the secret keys.
struct RelayClientList {
  // Borrowed, not copied: the vector has to outlive the list, through the whole SendJson. The
  // handlers keep it in a local of their own coroutine.
  const std::vector<database::RelayClient>& clients;
};

void WriteJson(util::JsonWriter& w, const RelayClientList& list) {
  w.BeginArray();
  for (const auto& client : list.clients) database::WriteJsonWithoutKeys(w, client);
  w.EndArray();
}

asio::awaitable<std::optional<std::vector<database::RelayClient>>> FetchRelayClients(Services& services,
                                                                                     http::ResponseWriter& w) {
  auto clients = co_await relay::GetAllRelayClients(*services.client);
  if (!clients) {
    logging::Error("Failed to get relay clients", {{"error", clients.error()}});
    co_await SendError(w, 500, "Failed to fetch server", clients.error());
    co_return std::nullopt;
  }
  co_return std::move(*clients);
}

}  // namespace

util::Status ReadJson(const boost::json::value& v, relayClient& c) {
  return util::ReadJsonObject(v, c, util::NullObject::LeavesRecord);
}

std::vector<database::RelayClient> UnassignedRelayClients(std::vector<database::RelayClient> clients,
                                                          const std::vector<database::RelayedServer>& assigned) {
  // Both ids have to match. With clients (server 1, id 7) and (server 2, id 7) and the assigned
  // pair (1, 7), only the first is dropped.
  std::erase_if(clients, [&assigned](const database::RelayClient& client) {
    return std::any_of(assigned.begin(), assigned.end(), [&client](const database::RelayedServer& pair) {
      return pair.RelayServerId == client.RelayServerId && pair.RelayClientId == client.Id;
    });
  });
  return clients;
}

http::Handler getRelayClients(Services services) {
  return [services](http::Request&, http::ResponseWriter& w) mutable -> asio::awaitable<void> {
    auto clients = co_await FetchRelayClients(services, w);
    if (!clients) co_return;
    const RelayClientList list{*clients};
    co_await common::SendJson(w, list);
  };
}

http::Handler getAvailableRelayClients(Services services) {
  return [services](http::Request&, http::ResponseWriter& w) mutable -> asio::awaitable<void> {
    auto clients = co_await FetchRelayClients(services, w);
    if (!clients) co_return;
    auto assigned = co_await database::GetRelayedServers(*services.pool);
    if (!assigned) {
      co_await SendError(w, 500, "Failed to fetch servers", assigned.error());
      co_return;
    }
    auto available = UnassignedRelayClients(std::move(*clients), *assigned);
    const RelayClientList list{available};
    co_await common::SendJson(w, list);
  };
}

http::Handler updateRelayClient(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    const char* failure = "Failed to update relay client config";
    auto body = co_await common::DecodeBody<relayClient>(req, w, failure);
    if (!body) co_return;
    auto saved = co_await database::SetRelayIds(*services.pool, common::GetServerCtx(req).MachineId,
                                                body->relayServerId, body->relayClientId);
    if (!saved) {
      co_await SendError(w, 500, failure, saved.error());
      co_return;
    }
    fleet::RelayPushContext context{services.executor, services.pool, services.client};
    if (auto started = co_await fleet::ReconfigureRelay(context, body->relayServerId, body->relayClientId); !started) {
      co_await SendError(w, 500, failure, started.error());
      co_return;
    }
    w.WriteHeader(204);
  };
}

}  // namespace orlane::api::ui
