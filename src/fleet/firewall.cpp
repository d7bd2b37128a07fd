#include "fleet/firewall.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/value.hpp>

#include <tuple>
#include <vector>

#include "database/firewall.h"
#include "fleet/agent.h"
#include "protocol/client.h"
#include "protocol/commands.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::fleet {

namespace {

struct FirewallUpdate {
  bool Enabled = true;
  std::vector<database::FirewallRule> Rules;
};

constexpr auto FieldsOf(const FirewallUpdate* /*record*/) {
  return std::tuple{util::JsonField("enabled", &FirewallUpdate::Enabled),
                    util::JsonField("rules", &FirewallUpdate::Rules)};
}

// Sends a command whose only success is code 204; another code fails with "<what> failed: <text>".
asio::awaitable<util::Status> SendExpectingSuccess(const database::Server& server, const protocol::Request& request,
                                                   std::string_view what) {
  protocol::Client<boost::json::value> client(EndpointOf(server));
  auto response = co_await client.SendRequest(request);
  if (!response) co_return response.error();
  if (response->StatusCode != protocol::StatusCodeSuccess) {
    co_return util::Error(std::string(what) + " failed: " + response->StatusText);
  }
  co_return util::Status();
}

}  // namespace

asio::awaitable<util::Status> EnableFirewall(const database::Server& server) {
  co_return co_await SendExpectingSuccess(
      server, protocol::MakeRequest(protocol::CommandFirewall, protocol::ActionEnable, protocol::VersionV2),
      "firewall enable");
}

asio::awaitable<util::Status> DisableFirewall(const database::Server& server) {
  co_return co_await SendExpectingSuccess(
      server, protocol::MakeRequest(protocol::CommandFirewall, protocol::ActionDisable, protocol::VersionV2),
      "firewall disable");
}

asio::awaitable<util::Status> UpdateFirewall(database::pg::Queryable& db, const database::Server& server) {
  auto rules = co_await database::GetFirewallRules(db, server.MachineId);
  if (!rules) co_return rules.error();
  FirewallUpdate update;
  update.Rules = std::move(*rules);
  // The agent does not distinguish copies of global rules from the server's own.
  for (database::FirewallRule& rule : update.Rules) rule.IsGlobalRule = false;
  co_return co_await SendExpectingSuccess(
      server, protocol::MakeRequest(protocol::CommandFirewall, protocol::ActionUpdate, protocol::VersionV2, update),
      "firewall update");
}

asio::awaitable<util::Status> EnableFirewallSync(database::pg::Queryable& db, const database::Server& server) {
  co_return co_await UpdateFirewall(db, server);
}

asio::awaitable<util::Status> UpdateGlobalFirewallRules(database::pg::Pool& pool, std::shared_ptr<ServerLocks> locks) {
  auto servers = co_await database::GetOnlineSyncingServers(pool);
  if (!servers) co_return servers.error();
  std::shared_ptr<database::pg::Pool> keep_alive = pool.shared_from_this();
  for (database::Server& server : *servers) {
    auto push = [](std::shared_ptr<database::pg::Pool> pool, std::shared_ptr<ServerLocks> locks,
                   database::Server server) -> asio::awaitable<void> {
      auto locked = co_await locks->Lock(server.MachineId);
      if (!locked) co_return;
      util::Status ignored = co_await UpdateFirewall(*pool, server);
      (void)ignored;
    };
    asio::co_spawn(asio::make_strand(pool.Executor()), push(keep_alive, locks, std::move(server)), asio::detached);
  }
  co_return util::Status();
}

}  // namespace orlane::fleet
