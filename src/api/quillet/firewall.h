#pragma once
// The firewall rules an agent applies: its server's own rules followed by every global rule.

#include <string>
#include <tuple>
#include <vector>

#include "api/common/context.h"
#include "http/router.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::api::quillet {

// A rule as the agent sees it.
struct FirewallRule {
  std::string to;
  std::string from;
  std::string action;
  std::string protocol;
};
constexpr auto FieldsOf(const FirewallRule* /*record*/) {
  return std::tuple{util::JsonField("to", &FirewallRule::to), util::JsonField("from", &FirewallRule::from),
                    util::JsonField("action", &FirewallRule::action),
                    util::JsonField("protocol", &FirewallRule::protocol)};
}

// rules is [] when empty.
struct FirewallConfiguration {
  bool enabled = false;
  std::vector<FirewallRule> rules;
};
constexpr auto FieldsOf(const FirewallConfiguration* /*record*/) {
  return std::tuple{util::JsonField("enabled", &FirewallConfiguration::enabled),
                    util::JsonField("rules", &FirewallConfiguration::rules)};
}

// GET /api/server/{machineId}/firewall, behind the communication token check: 200 with the
// configuration as JSON (enabled: the server's firewall flag; rules: the server's rules in
// global rule, from, to, action order, then all global rules, so a server that follows the
// global rules lists each of them twice). 500 with no body when the rules cannot be read.
http::Handler getFirewallRules(common::Services services);

}  // namespace orlane::api::quillet
