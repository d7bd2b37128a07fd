/*
 * Stores the firewall rules of machines and the global rules they can link to, and compares rules
 * by four values regardless of letter case. The updates that take several steps run inside
 * InTransaction, and a step that fails returns its error from the lambda, so the steps before it
 * do not stay. Equality is tested in two places: in SQL with lower() when global rules are linked
 * or copied to one machine, and in memory with RuleKey when a user's new rules are matched to
 * global ones. Both must compare the same four values. Removals run before inserts throughout.
 */
#include "database/firewall.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "database/in_transaction.h"
#include "database/pg/record_rows.h"
#include "database/rows.h"

namespace orlane::database {

namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can be.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Labels keep the values apart by position, so swapping to and from gives another key. To "22",
// from "Any", action "ALLOW" and protocol "TCP" give "to=22|from=any|action=allow|protocol=tcp".
std::string RuleKey(const std::string& to, const std::string& from, const std::string& action,
                    const std::string& protocol) {
  return Lower("to=" + to + "|from=" + from + "|action=" + action + "|protocol=" + protocol);
}

// Copies every global rule, linked, to every machine with its firewall enabled; copies equal
// to a rule the machine has are skipped.
constexpr std::string_view kCopyGlobalRulesToEnabledServers = R"(
insert into ufw_rules ("to", "from", action, protocol, global_rule_id, server_id)
select g."to", g."from", g.action, g.protocol, g.id, s.machine_id
from global_ufw_rules g cross join servers s where s.firewall_enabled = true
on conflict do nothing)";

// Links the machine's unlinked rules that equal a global rule (the lowest id when several do)
// and inserts a linked copy of every global rule the machine has no equal rule of. Both parts
// see the rules as they were before the statement, which is what both need.
constexpr std::string_view kLinkOrCopyGlobalRules = R"(
with linked as (
  update ufw_rules u set global_rule_id = (
    select min(g.id) from global_ufw_rules g
    where lower(g."to") = lower(u."to") and lower(g."from") = lower(u."from")
      and lower(g.action) = lower(u.action) and lower(g.protocol) = lower(u.protocol))
  where u.server_id = $1 and u.global_rule_id is null and exists (
    select 1 from global_ufw_rules g
    where lower(g."to") = lower(u."to") and lower(g."from") = lower(u."from")
      and lower(g.action) = lower(u.action) and lower(g.protocol) = lower(u.protocol))
  returning u.id)
insert into ufw_rules ("to", "from", action, protocol, global_rule_id, server_id)
select g."to", g."from", g.action, g.protocol, g.id, $1 from global_ufw_rules g
where not exists (
  select 1 from ufw_rules u
  where u.server_id = $1 and lower(g."to") = lower(u."to") and lower(g."from") = lower(u."from")
    and lower(g.action) = lower(u.action) and lower(g.protocol) = lower(u.protocol))
on conflict do nothing)";

// One statement inserts any number of rules from a JSON array, and an empty array inserts nothing.
// The names in the record list must match the column names RowsAsJson writes. The machine comes
// from $2, so all the rows belong to the same one.
constexpr std::string_view kInsertRules = R"(
insert into ufw_rules ("to", "from", action, protocol, global_rule_id, server_id)
select x."to", x."from", x.action, x.protocol, x.global_rule_id, $2
from json_to_recordset($1::json) as x("to" text, "from" text, action text, global_rule_id integer, protocol text)
on conflict do nothing)";

// Linked rules come first, grouped by their global rule; "from", "to" and action settle the order
// among the unlinked ones.
const std::string kSelectRules = "select " + pg::ColumnList<FirewallRule>() +
                                 " from ufw_rules where server_id = $1"
                                 R"( order by global_rule_id asc nulls last, "from", "to", action)";
const std::string kSelectGlobalRules = "select " + pg::ColumnList<GlobalFirewallRule>() + " from global_ufw_rules";
// Unlike the inserts into ufw_rules, a duplicate here is an error and not skipped, and the new id
// comes back for each row.
const std::string kInsertGlobalRule = pg::InsertStatement<GlobalFirewallRule>("global_ufw_rules", " returning id");

// The server_id condition keeps an id that belongs to another machine from deleting anything.
constexpr std::string_view kDeleteRules = "delete from ufw_rules where server_id = $1 and id = any($2::bigint[])";
constexpr std::string_view kDeleteGlobalRules = "delete from global_ufw_rules where id = any($1::bigint[])";
constexpr std::string_view kUpdateFirewallEnabled = "update servers set firewall_enabled = $2 where machine_id = $1";
// The boolean is turned into 1 or 0 because the caller reads it as an integer.
constexpr std::string_view kSelectSync =
    "select case when sync_firewall then 1 else 0 end as sync from servers where machine_id = $1";
constexpr std::string_view kStopSync = "update servers set sync_firewall = false where machine_id = $1";
constexpr std::string_view kUnlinkRules = "update ufw_rules set global_rule_id = null where server_id = $1";

}  // namespace

std::string GetRuleKey(const FirewallRule& r) { return RuleKey(r.To, r.From, r.Action, r.Protocol); }
std::string GetGlobalRuleKey(const GlobalFirewallRule& r) { return RuleKey(r.To, r.From, r.Action, r.Protocol); }

// The column mapping is built once from the result and captured by the row function, so it is not
// worked out again for each row. IsGlobalRule has no column and is derived after the mapped fields
// are filled.
asio::awaitable<util::Result<std::vector<FirewallRule>>> GetFirewallRules(pg::Queryable& db,
                                                                          const std::string& machine_id) {
  auto result = co_await db.Query(kSelectRules, machine_id);
  if (!result) co_return result.error();
  co_return MapRows<FirewallRule>(
      *result, [columns = pg::RecordColumns<FirewallRule>(*result)](const pg::Row& row, FirewallRule& r) {
        auto s = columns(row, r);
        r.IsGlobalRule = r.GlobalRuleId.has_value();
        return s;
      });
}

asio::awaitable<util::Result<std::vector<GlobalFirewallRule>>> GetGlobalRules(pg::Queryable& db) {
  auto result = co_await db.Query(kSelectGlobalRules);
  if (!result) co_return result.error();
  co_return MapRows<GlobalFirewallRule>(*result, pg::RecordColumns<GlobalFirewallRule>(*result));
}

// A single statement is atomic by itself, so this takes any Queryable and opens no transaction; a
// caller may run it inside its own.
asio::awaitable<util::Status> CopyGlobalRulesToServer(pg::Queryable& db, const std::string& machine_id) {
  co_return StatusOf(co_await db.Query(kLinkOrCopyGlobalRules, machine_id));
}

// The new rules are taken by value because their machine and link are filled in before the insert.
// The deletion has to precede the insert: when a rule is removed and an equal one added in the
// same call, the insert would otherwise meet the old row, be skipped, and leave the machine with
// neither.
asio::awaitable<util::Status> UpdateFirewallData(pg::Pool& pool, const Server& server, bool firewall_enabled,
                                                 const std::vector<std::int64_t>& remove_ids,
                                                 std::vector<FirewallRule> add) {
  co_return co_await InTransaction(pool, [&](pg::Queryable& tx) -> asio::awaitable<util::Status> {
    auto globals = co_await GetGlobalRules(tx);
    if (!globals) co_return globals.error();
    if (!remove_ids.empty()) {
      auto removed = co_await tx.Query(kDeleteRules, server.MachineId, remove_ids);
      if (!removed) co_return removed.error();
    }
    // This is also the check that the machine exists. A missing server row ends the update here,
    // before its rules are inserted, and undoes the deletion above.
    auto flagged = StatusOfServerUpdate(co_await tx.Query(kUpdateFirewallEnabled, server.MachineId, firewall_enabled));
    if (!flagged) co_return flagged.error();

    // This transaction does not change sync_firewall: it reads the committed value.
    auto syncing = co_await tx.Query(kSelectSync, server.MachineId);
    if (!syncing) co_return syncing.error();
    auto sync_row = OneRow(*syncing);
    if (!sync_row) co_return sync_row.error();
    auto sync = sync_row->Get<std::int64_t>("sync");
    if (!sync) co_return sync.error();

    // Indexing the global rules by key makes each lookup below independent of their number.
    // emplace keeps the first id when two of them share a key.
    std::unordered_map<std::string, std::int64_t> global_ids;
    for (const GlobalFirewallRule& g : *globals) global_ids.emplace(GetGlobalRuleKey(g), g.Id);
    for (FirewallRule& rule : add) {
      rule.ServerId = server.MachineId;
      // When the machine does not follow the global rules, the lookup is replaced by end(), so the
      // rule gets no link even if an equal global rule exists.
      auto global = *sync == 1 ? global_ids.find(GetRuleKey(rule)) : global_ids.end();
      if (global != global_ids.end()) {
        rule.GlobalRuleId = global->second;
        rule.IsGlobalRule = true;
      }
    }
    // server_id is left out of the JSON because the statement takes it from $2.
    const std::string rules = pg::RowsAsJson(add, {"server_id"});
    co_return StatusOf(co_await tx.Query(kInsertRules, rules, server.MachineId));
  });
}

// The flag is cleared first so that a missing server row fails before any rule is touched. The
// rules themselves stay on the machine; only their link goes, and rules added later by
// UpdateFirewallData then find sync at 0 and get no link.
asio::awaitable<util::Status> DisableFirewallSync(pg::Pool& pool, const Server& server) {
  co_return co_await InTransaction(pool, [&](pg::Queryable& tx) -> asio::awaitable<util::Status> {
    auto off = StatusOfServerUpdate(co_await tx.Query(kStopSync, server.MachineId));
    if (!off) co_return off.error();
    co_return StatusOf(co_await tx.Query(kUnlinkRules, server.MachineId));
  });
}

// Removing first lets a call replace a global rule by an equal one, which would otherwise fail as
// a duplicate.
asio::awaitable<util::Status> UpdateGlobalRules(pg::Pool& pool, std::vector<GlobalFirewallRule> add,
                                                const std::vector<std::int64_t>& remove_ids) {
  co_return co_await InTransaction(pool, [&](pg::Queryable& tx) -> asio::awaitable<util::Status> {
    if (!remove_ids.empty()) {
      auto removed = co_await tx.Query(kDeleteGlobalRules, remove_ids);
      if (!removed) co_return removed.error();
    }
    for (GlobalFirewallRule& rule : add) {
      // Rules go in one at a time. A successful insert without a conflict clause returns exactly
      // one row, which is why row 0 can be read without checking the count.
      auto inserted = co_await tx.QueryParams(kInsertGlobalRule, pg::InsertParams(rule));
      if (!inserted) co_return inserted.error();
      auto id = (*inserted)[0].Get<std::int64_t>("id");
      if (!id) co_return id.error();
      rule.Id = *id;
    }
    // This comes last so that the copy sees the rules just inserted. It runs even when nothing was
    // added, and covers all global rules, not just the new ones.
    co_return StatusOf(co_await tx.Query(kCopyGlobalRulesToEnabledServers));
  });
}

}  // namespace orlane::database
