#pragma once
// The firewall rule store: per-machine rules (`ufw_rules`) and global rules
// (`global_ufw_rules`) that machines following them hold linked copies of. Every update is
// one transaction that holds one pooled connection and reads and writes only through it:
// nothing of a failed update remains.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/pg/pool.h"
#include "database/servers.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::database {

namespace asio = boost::asio;

struct FirewallRule {
  std::int64_t Id = 0;
  std::string To;
  std::string From;
  std::string Action;
  std::string Protocol;
  std::optional<std::int64_t> GlobalRuleId;
  bool IsGlobalRule = false;  // not stored; set by readers from GlobalRuleId
  std::string ServerId;
};
constexpr auto FieldsOf(const FirewallRule* /*record*/) {
  using util::Field;
  return std::tuple{Field("id", "id", &FirewallRule::Id, util::FieldGenerated),
                    Field("to", R"("to")", &FirewallRule::To),
                    Field("from", R"("from")", &FirewallRule::From),
                    Field("action", "action", &FirewallRule::Action),
                    Field("protocol", "protocol", &FirewallRule::Protocol),
                    Field("", "global_rule_id", &FirewallRule::GlobalRuleId),
                    util::JsonField("isGlobalRule", &FirewallRule::IsGlobalRule),
                    Field("", "server_id", &FirewallRule::ServerId)};
}

struct GlobalFirewallRule {
  std::int64_t Id = 0;
  std::string To;
  std::string From;
  std::string Action;
  std::string Protocol;
};
constexpr auto FieldsOf(const GlobalFirewallRule* /*record*/) {
  using util::Field;
  return std::tuple{
      Field("id", "id", &GlobalFirewallRule::Id, util::FieldGenerated), Field("to", R"("to")", &GlobalFirewallRule::To),
      Field("from", R"("from")", &GlobalFirewallRule::From), Field("action", "action", &GlobalFirewallRule::Action),
      Field("protocol", "protocol", &GlobalFirewallRule::Protocol)};
}

// "to=%s|from=%s|action=%s|protocol=%s", lower case: equal keys mean equal rules.
std::string GetRuleKey(const FirewallRule& r);
std::string GetGlobalRuleKey(const GlobalFirewallRule& r);

// Removes the machine's rules with the given ids (other machines' rules are untouched), sets
// firewall_enabled, and adds rules (linked to an equal global rule when the machine follows
// the global rules; a rule the machine already has is skipped), in one transaction.
// ErrServerNotFound (rows.h), and nothing changed, when the machine has no server row.
asio::awaitable<util::Status> UpdateFirewallData(pg::Pool& pool, const Server& server, bool firewall_enabled,
                                                 const std::vector<std::int64_t>& remove_ids,
                                                 std::vector<FirewallRule> add);

// Stops following the global rules: sync_firewall false, the machine's copies unlinked, in one
// transaction. ErrServerNotFound (rows.h), and nothing changed, when the machine has no server row.
asio::awaitable<util::Status> DisableFirewallSync(pg::Pool& pool, const Server& server);

// Removes global rules (and every linked copy), inserts new ones (an equal existing rule
// fails the whole update) and copies all global rules to every machine with its firewall
// enabled, skipping copies the machine already has.
asio::awaitable<util::Status> UpdateGlobalRules(pg::Pool& pool, std::vector<GlobalFirewallRule> add,
                                                const std::vector<std::int64_t>& remove_ids);

// The machine's rules ordered by global_rule_id (unlinked last), from, to, action;
// IsGlobalRule set from the link.
asio::awaitable<util::Result<std::vector<FirewallRule>>> GetFirewallRules(pg::Queryable& db,
                                                                          const std::string& machine_id);
// Every global rule; no order.
asio::awaitable<util::Result<std::vector<GlobalFirewallRule>>> GetGlobalRules(pg::Queryable& db);
// Gives the machine a linked copy of every global rule, in one statement. A rule the machine
// already holds that equals a global rule (same four values, any letter case), for instance
// a former copy kept when the machine stopped following the global rules, is linked to that
// global rule instead of getting a second, equal copy; so this may run again without harm.
asio::awaitable<util::Status> CopyGlobalRulesToServer(pg::Queryable& db, const std::string& machine_id);

}  // namespace orlane::database
