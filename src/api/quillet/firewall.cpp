/*
 * Answers an agent with its firewall flag and one merged rule list, built from the server record
 * the token check left on the request and two database reads.
 */
#include "api/quillet/firewall.h"

#include "api/quillet/authentication.h"
#include "database/firewall.h"
#include "database/pg/pool.h"

namespace orlane::api::quillet {

namespace asio = boost::asio;

http::Handler getFirewallRules(common::Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    // Dereferenced without a test, so the route must stand behind the communication token check.
    const database::Server& server = *req.Value<database::Server>(serverKey);
    auto own = co_await database::GetFirewallRules(*services.pool, server.MachineId);
    if (!own) {
      w.WriteHeader(500);
      co_return;
    }
    auto global = co_await database::GetGlobalRules(*services.pool);
    if (!global) {
      w.WriteHeader(500);
      co_return;
    }
    FirewallConfiguration configuration{server.FirewallEnabled, {}};
    configuration.rules.reserve(own->size() + global->size());
    // Own rules come first: with two own and three global ones, the global rules take positions 2
    // to 4. The initializers follow the member order of FirewallRule, whose members are all
    // strings, so a swapped pair would still compile.
    for (const auto& r : *own) configuration.rules.push_back({r.To, r.From, r.Action, r.Protocol});
    for (const auto& r : *global) configuration.rules.push_back({r.To, r.From, r.Action, r.Protocol});
    w.Headers().Set("Content-Type", "application/json");
    co_await w.Send(200, util::ToJson(configuration));
  };
}

}  // namespace orlane::api::quillet
