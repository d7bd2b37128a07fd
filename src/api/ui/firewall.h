#pragma once
// The operators' handlers for ufw firewalls: one server's rules, its firewall and its
// following of the global rules switched on and off, rule edits pushed to the agent, and the
// global rules with their propagation to the servers that follow them. Handlers of routes with
// {machineId} run behind WithServer; failures answer with the ErrorResponse body.

#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "api/common/context.h"
#include "database/firewall.h"
#include "fleet/server_locks.h"
#include "http/router.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::api::ui {

// The locks that keep each server's firewall changes and pushes one after the other: the
// handlers below that change what an agent has take its server's lock for their whole run.
// One instance for all of them.
using FirewallLocks = std::shared_ptr<fleet::ServerLocks>;

// The body of both update routes: rules to add (only "to", "from", "action" and "protocol"
// are taken) and ids of rules to remove. Either member may be left out or null. The rule
// texts are stored and forwarded as they are.
template <class Rule>
struct ChangeRequest {
  std::vector<Rule> addRules;
  std::vector<std::int64_t> removeRules;
};
template <class Rule>
constexpr auto FieldsOf(const ChangeRequest<Rule>* /*record*/) {
  return std::tuple{util::JsonField("addRules", &ChangeRequest<Rule>::addRules),
                    util::JsonField("removeRules", &ChangeRequest<Rule>::removeRules)};
}

// GET .../firewall: 200 with the server's rules, copies of global rules first;
// 500 "Failed to fetch ufw rules".
http::Handler getServerRules(common::Services services);
// PUT / DELETE .../firewall: switches the agent's firewall, then the stored flag; 204;
// 500 "Failed to enable firewall" / "Failed to disable firewall".
http::Handler enableFirewall(common::Services services, FirewallLocks locks);
http::Handler disableFirewall(common::Services services, FirewallLocks locks);
// PUT .../firewall/sync: the server follows the global rules: flag set, copies of the global
// rules added (equal rules it already holds are linked instead), whole list pushed; 204;
// 500 "Failed to enable firewall sync" / "Failed to propagate global rules to quillet".
http::Handler enableFirewallSync(common::Services services, FirewallLocks locks);
// DELETE .../firewall/sync: flag cleared and copies kept as the server's own rules, in one
// transaction; nothing is sent to the agent; 204; 500 "Failed to disable firewall sync".
http::Handler disableFirewallSync(common::Services services);
// PUT .../firewall/rules with a change request: stored (which also switches the stored
// firewall flag on), then the whole list pushed; 204; 400 "Failed to decode request body";
// 500 "Failed to update firewall data" / "Failed to send firewall rules".
http::Handler updateRules(common::Services services, FirewallLocks locks);
// GET /api/management/global-firewall: 200 with every global rule;
// 500 "Failed to fetch global ufw rules".
http::Handler getGlobalRules(common::Services services);
// PUT /api/management/global-firewall with a change request: stored and copied to every
// server with its firewall on, then one detached push per following online server; 202 once
// the pushes are started; 400 "Failed to decode request body"; 500 "Failed to write firewall
// rules".
http::Handler updateGlobalRules(common::Services services, FirewallLocks locks);

}  // namespace orlane::api::ui
