#include "database/firewall.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace orlane::database {
namespace {

FirewallRule Rule(std::string to, std::string from = "any", std::string action = "allow",
                  std::string protocol = "tcp") {
  FirewallRule r;
  r.To = std::move(to);
  r.From = std::move(from);
  r.Action = std::move(action);
  r.Protocol = std::move(protocol);
  return r;
}

GlobalFirewallRule Global(std::string to) {
  GlobalFirewallRule g;
  g.To = std::move(to);
  g.From = "any";
  g.Action = "allow";
  g.Protocol = "tcp";
  return g;
}

class FirewallTest : public StoreTest {
 protected:
  // "to:global" per rule in the store's order.
  std::string Rules(const std::string& machine_id) {
    auto rules = Run(GetFirewallRules(*pool_, machine_id));
    EXPECT_TRUE(rules) << rules.error().Message();
    std::string out;
    for (const auto& r : *rules) out += (out.empty() ? "" : ",") + r.To + (r.IsGlobalRule ? ":g" : "");
    return out;
  }
};

TEST(FirewallRuleKeyTest, IgnoresCase) {
  EXPECT_EQ(GetRuleKey(Rule("22", "Any", "ALLOW", "TCP")), "to=22|from=any|action=allow|protocol=tcp");
  EXPECT_EQ(GetGlobalRuleKey(Global("22")), GetRuleKey(Rule("22", "ANY", "Allow")));
}

TEST_F(FirewallTest, AddedRulesLinkToGlobalRulesOnlyWhileSyncing) {
  Server follower = AddServer("follower");
  Server loner = AddServer("loner");
  ASSERT_TRUE(Run(UpdateGlobalRules(*pool_, {Global("22")}, {})));
  ASSERT_TRUE(Run(EnableFirewallSync(*pool_, "follower")));

  for (Server* s : {&follower, &loner}) {
    auto saved =
        Run(UpdateFirewallData(*pool_, *s, true, {}, {Rule("22", "ANY", "Allow"), Rule("80", "any", "allow", "")}));
    ASSERT_TRUE(saved) << saved.error().Message();
  }
  EXPECT_EQ(Rules("follower"), "22:g,80");
  EXPECT_EQ(Rules("loner"), "22,80");
  auto rules = Run(GetFirewallRules(*pool_, "loner"));
  EXPECT_EQ((*rules)[1].Protocol, "");
  EXPECT_EQ(util::ToJson((*rules)[1]),
            "{\"id\":" + std::to_string((*rules)[1].Id) +
                ",\"to\":\"80\",\"from\":\"any\",\"action\":\"allow\",\"protocol\":\"\",\"isGlobalRule\":false}\n");

  // Adding an existing rule again is skipped silently.
  ASSERT_TRUE(Run(UpdateFirewallData(*pool_, loner, true, {}, {Rule("80", "any", "allow", "")})));
  EXPECT_EQ(Rules("loner"), "22,80");
  EXPECT_TRUE((**Run(GetServer(*pool_, "loner"))).FirewallEnabled);
}

TEST_F(FirewallTest, RemovalTouchesOnlyTheMachinesOwnRules) {
  Server a = AddServer("a");
  Server b = AddServer("b");
  ASSERT_TRUE(Run(UpdateFirewallData(*pool_, a, true, {}, {Rule("22")})));
  ASSERT_TRUE(Run(UpdateFirewallData(*pool_, b, false, {}, {Rule("443")})));
  auto b_rules = Run(GetFirewallRules(*pool_, "b"));
  ASSERT_TRUE(Run(UpdateFirewallData(*pool_, a, false, {(*b_rules)[0].Id}, {})));
  EXPECT_EQ(Rules("b"), "443");
  EXPECT_FALSE((**Run(GetServer(*pool_, "a"))).FirewallEnabled);

  auto a_rules = Run(GetFirewallRules(*pool_, "a"));
  ASSERT_TRUE(Run(UpdateFirewallData(*pool_, a, true, {(*a_rules)[0].Id}, {Rule("8080")})));
  EXPECT_EQ(Rules("a"), "8080");
}

TEST_F(FirewallTest, GlobalRulesAreCopiedRemovedAndUnlinked) {
  Server follower = AddServer("follower");
  Server enabled_only = AddServer("enabled");
  AddServer("off");
  ASSERT_TRUE(Run(EnableFirewallSync(*pool_, "follower")));
  ASSERT_TRUE(Run(UpdateFirewallData(*pool_, follower, true, {}, {Rule("80")})));
  ASSERT_TRUE(Run(UpdateFirewallData(*pool_, enabled_only, true, {}, {})));

  ASSERT_TRUE(Run(UpdateGlobalRules(*pool_, {Global("22"), Global("80")}, {})));
  EXPECT_EQ(Rules("follower"), "22:g,80");  // its own 80 stays; the equal copy is skipped
  EXPECT_EQ(Rules("enabled"), "22:g,80:g");
  EXPECT_EQ(Rules("off"), "");

  auto globals = Run(GetGlobalRules(*pool_));
  ASSERT_EQ(globals->size(), 2u);
  std::int64_t id22 = (*globals)[0].To == "22" ? (*globals)[0].Id : (*globals)[1].Id;

  // An equal global rule fails the whole update, removals included.
  auto duplicate = Run(UpdateGlobalRules(*pool_, {Global("80")}, {id22}));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().DatabaseFields()->constraint, "global_ufw_rules_to_from_action_protocol_key");
  EXPECT_EQ(Rules("enabled"), "22:g,80:g");

  ASSERT_TRUE(Run(DisableFirewallSync(*pool_, enabled_only)));
  EXPECT_EQ(Rules("enabled"), "22,80");
  ASSERT_TRUE(Run(UpdateGlobalRules(*pool_, {}, {id22})));
  EXPECT_EQ(Rules("follower"), "80");
  EXPECT_EQ(Rules("enabled"), "22,80");  // unlinked copies survive the removal

  // Following the global rules again links the equal rules a machine kept (letter case aside)
  // instead of adding second copies, and may run twice.
  ASSERT_TRUE(Run(CopyGlobalRulesToServer(*pool_, "enabled")));
  EXPECT_EQ(Rules("enabled"), "80:g,22");
  ASSERT_TRUE(Run(CopyGlobalRulesToServer(*pool_, "enabled")));
  EXPECT_EQ(Rules("enabled"), "80:g,22");
  Sql("insert into ufw_rules (\"to\", \"from\", action, protocol, server_id) values ('80', 'ANY', 'Allow', 'TCP', "
      "'off')");
  ASSERT_TRUE(Run(CopyGlobalRulesToServer(*pool_, "off")));
  EXPECT_EQ(Rules("off"), "80:g");
}

}  // namespace
}  // namespace orlane::database
