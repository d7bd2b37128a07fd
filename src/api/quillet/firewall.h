#pragma once
// The firewall rules an agent applies: its server's own rules followed by every global rule.

#include <string>
#include <vector>

#include "api/common/context.h"
#include "http/router.h"
#include "util/json.h"

namespace orlane::api::quillet {

// A rule as the agent sees it.
struct FirewallRule {
  std::string to;
  std::string from;
  std::string action;
  std::string protocol;
};
// {"to","from","action","protocol"}
void WriteJson(util::JsonWriter& w, const FirewallRule& r);

struct FirewallConfiguration {
  bool enabled = false;
  std::vector<FirewallRule> rules;
};
// {"enabled","rules"}; rules is [] when empty.
void WriteJson(util::JsonWriter& w, const FirewallConfiguration& c);

// GET /api/server/{machineId}/firewall, behind the communication token check: 200 with the
// configuration as JSON (enabled: the server's firewall flag; rules: the server's rules in
// global rule, from, to, action order, then all global rules, so a server that follows the
// global rules lists each of them twice). 500 with no body when the rules cannot be read.
http::Handler getFirewallRules(common::Services services);

}  // namespace orlane::api::quillet
