// Firewall management through the real program: rule edits and switches as the simulated
// agents see them, global rules and their propagation, and following the global rules
// switched off and on again.

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/api_server_test.h"
#include "support/proc_stats.h"
#include "support/simulated_fleet.h"
#include "util/json.h"

namespace orlane {
namespace {

using testing::SimulatedAgent;
using testing::SimulatedFleet;

class FirewallE2E : public test::ApiServerTest {
 protected:
  void SetUp() override {
    ApiServerTest::SetUp();
    char pattern[] = "/tmp/orlane-firewall-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    state_dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(state_dir_); }

  // Agents that write the firewall state they keep into state_dir_.
  std::vector<std::string> Agents(int count) { return FleetOptions(count, {"--state-dir", state_dir_}); }

  // What the agent keeps: {"enabled":...,"update":...}, or null before any firewall command.
  boost::json::value AgentFirewall(const SimulatedAgent& agent) {
    std::ifstream in(state_dir_ + "/" + agent.machine_id + ".firewall.json");
    if (!in) return nullptr;
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = util::ParseJsonText(text.str());
    return parsed ? *parsed : boost::json::value(nullptr);
  }
  // The rules of the agent's last update as "to|from|action|protocol" lines.
  std::vector<std::string> AgentRules(const SimulatedAgent& agent) {
    std::vector<std::string> rules;
    auto state = AgentFirewall(agent);
    if (!state.is_object() || !state.as_object().at("update").is_object()) return rules;
    for (const auto& rule : state.as_object().at("update").as_object().at("rules").as_array()) {
      const auto& r = rule.as_object();
      rules.push_back(std::string(r.at("to").as_string()) + "|" + std::string(r.at("from").as_string()) + "|" +
                      std::string(r.at("action").as_string()) + "|" + std::string(r.at("protocol").as_string()));
    }
    return rules;
  }
  bool AgentEnabled(const SimulatedAgent& agent) {
    auto state = AgentFirewall(agent);
    return state.is_object() && state.as_object().at("enabled").as_bool();
  }

  // The server's rules as the API lists them: "to|from|action|protocol" with ":g" for copies.
  std::vector<std::string> ListedRules(const std::string& machine_id) {
    auto listed = Call("GET", "/api/management/server/" + machine_id + "/firewall", Bearer());
    EXPECT_EQ(listed.status, 200) << listed.body;
    std::vector<std::string> rules;
    auto parsed = util::ParseJsonText(listed.body);
    if (!parsed || !parsed->is_array()) return rules;
    for (const auto& rule : parsed->as_array()) {
      const auto& r = rule.as_object();
      rules.push_back(std::string(r.at("to").as_string()) + "|" + std::string(r.at("from").as_string()) + "|" +
                      std::string(r.at("action").as_string()) + "|" + std::string(r.at("protocol").as_string()) +
                      (r.at("isGlobalRule").as_bool() ? ":g" : ""));
    }
    return rules;
  }

  std::string RuleId(const std::string& machine_id, const std::string& to) {
    return Scalar("select id from ufw_rules where server_id = '" + machine_id + "' and \"to\" = '" + to + "'");
  }

  std::string state_dir_;
};

using Rules = std::vector<std::string>;

// Texts that a shell or an SQL statement would read as code, and a line break that the line
// protocol to the agent would read as the end of the payload.
const std::string kHostileTo = "80'); drop table servers; --";
const std::string kHostileFrom = "$(reboot) `id` && rm -rf / ; echo \"x\"\nFIREWALL DISABLE V2";

TEST_F(FirewallE2E, RuleEditsAndSwitchesReachTheAgent) {
  SimulatedFleet fleet(Agents(1));
  const SimulatedAgent& agent = fleet.Agent(0);
  InsertAgent(agent);
  InsertServer("m-gone", "gone", "127.0.0.1", test::FreeLoopbackPort());
  const std::string id = agent.machine_id;
  const std::string rules = "/api/management/server/" + id + "/firewall/rules";
  const std::string oidc = Bearer();

  auto empty = Call("GET", "/api/management/server/" + id + "/firewall", oidc);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_EQ(empty.content_type, test::kJsonContent);

  ASSERT_EQ(Call("PUT", "/api/management/server/" + id + "/firewall", oidc).status, 204);
  EXPECT_TRUE(AgentEnabled(agent));
  EXPECT_EQ(Scalar("select firewall_enabled from servers where machine_id = '" + id + "'"), "t");

  boost::json::object hostile{{"to", kHostileTo}, {"from", kHostileFrom}, {"action", "allow"}, {"protocol", "udp"}};
  boost::json::object ssh{{"to", "22"}, {"from", "Anywhere"}, {"action", "allow"}, {"protocol", "tcp"}};
  std::string add = boost::json::serialize(boost::json::object{{"addRules", boost::json::array{ssh, hostile}}});
  ASSERT_EQ(Call("PUT", rules, oidc, add).status, 204);
  // Ordered by source: "$" comes before "A".
  const Rules both = {kHostileTo + "|" + kHostileFrom + "|allow|udp", "22|Anywhere|allow|tcp"};
  EXPECT_EQ(AgentRules(agent), both);
  EXPECT_EQ(ListedRules(id), both);
  EXPECT_EQ(Scalar("select count(*) from servers"), "2");
  EXPECT_TRUE(AgentEnabled(agent));

  // The same rules again change nothing; an empty change still pushes the list.
  EXPECT_EQ(Call("PUT", rules, oidc, add).status, 204);
  EXPECT_EQ(Call("PUT", rules, oidc, "{}").status, 204);
  EXPECT_EQ(ListedRules(id), both);

  // Removing one rule, and an id of another server's rule, which is ignored.
  db_.Exec(
      "insert into ufw_rules (\"to\", \"from\", action, protocol, server_id) values ('9', 'x', 'deny', 'tcp', "
      "'m-gone')");
  std::string remove = "{\"removeRules\":[" + RuleId(id, "22") + "," + RuleId("m-gone", "9") + "],\"addRules\":null}";
  ASSERT_EQ(Call("PUT", rules, oidc, remove).status, 204);
  EXPECT_EQ(AgentRules(agent), Rules{both[0]});
  EXPECT_EQ(Scalar("select count(*) from ufw_rules where server_id = 'm-gone'"), "1");

  ASSERT_EQ(Call("DELETE", "/api/management/server/" + id + "/firewall", oidc).status, 204);
  EXPECT_FALSE(AgentEnabled(agent));
  EXPECT_EQ(Scalar("select firewall_enabled from servers where machine_id = '" + id + "'"), "f");
  // Editing rules switches the firewall on again.
  ASSERT_EQ(Call("PUT", rules, oidc, "{}").status, 204);
  EXPECT_TRUE(AgentEnabled(agent));
  EXPECT_EQ(Scalar("select firewall_enabled from servers where machine_id = '" + id + "'"), "t");

  for (const char* bad : {"", "{", "[1]", "\"rules\"", R"({"addRules":"22"})", R"({"removeRules":["1"]})",
                          R"({"removeRules":[1.5]})", R"({"addRules":[{"to":22}]})", R"({"addRules":[7]})"}) {
    auto refused = Call("PUT", rules, oidc, bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_TRUE(refused.body.starts_with("{\"message\":\"Failed to decode request body\",\"innerError\":{"))
        << bad << ": " << refused.body;
  }
  // A NUL byte cannot be stored: bad input, not a fault of the server.
  auto nul =
      Call("PUT", rules, oidc, R"({"addRules":[{"to":"a\u0000","from":"b","action":"allow","protocol":"tcp"}]})");
  EXPECT_EQ(nul.status, 400);
  EXPECT_TRUE(nul.body.starts_with("{\"message\":\"Failed to update firewall data\",\"innerError\":{")) << nul.body;
  EXPECT_EQ(ListedRules(id), Rules{both[0]});

  // An agent that cannot be reached: the switch fails before the flag changes; a rule edit is
  // stored, but reported as not sent.
  auto enable = Call("PUT", "/api/management/server/m-gone/firewall", oidc);
  EXPECT_EQ(enable.status, 500);
  EXPECT_TRUE(enable.body.starts_with("{\"message\":\"Failed to enable firewall\",\"innerError\":{")) << enable.body;
  EXPECT_EQ(Scalar("select firewall_enabled from servers where machine_id = 'm-gone'"), "f");
  auto disable = Call("DELETE", "/api/management/server/m-gone/firewall", oidc);
  EXPECT_TRUE(disable.body.starts_with("{\"message\":\"Failed to disable firewall\"")) << disable.body;
  auto unsent = Call("PUT", "/api/management/server/m-gone/firewall/rules", oidc, add);
  EXPECT_EQ(unsent.status, 500);
  EXPECT_TRUE(unsent.body.starts_with("{\"message\":\"Failed to send firewall rules\"")) << unsent.body;
  EXPECT_EQ(Scalar("select count(*) from ufw_rules where server_id = 'm-gone'"), "3");
  EXPECT_TRUE(server_->WaitForLog("msg=\"Failed to replace rules\""));
  EXPECT_TRUE(server_->WaitForLog("msg=\"Failed to enable the firewall\""));
}

TEST_F(FirewallE2E, GlobalRulesReachFollowingServersAndFollowingCanStopAndResume) {
  SimulatedFleet fleet(Agents(3));
  for (int i = 0; i < 3; ++i) InsertAgent(fleet.Agent(i));
  const std::string follower = fleet.Agent(0).machine_id;
  const std::string enabled_only = fleet.Agent(1).machine_id;
  const std::string off = fleet.Agent(2).machine_id;
  const std::string oidc = Bearer();
  auto edit = [&](const std::string& machine_id, const std::string& body) {
    return Call("PUT", "/api/management/server/" + machine_id + "/firewall/rules", oidc, body).status;
  };
  auto global = [&](const std::string& body) { return Call("PUT", "/api/management/global-firewall", oidc, body); };
  const std::string web = R"({"addRules":[{"to":"443","from":"Anywhere","action":"allow","protocol":"tcp"}]})";
  const std::string ssh = R"({"addRules":[{"to":"22","from":"Anywhere","action":"allow","protocol":"tcp"}]})";

  ASSERT_EQ(edit(follower, web), 204);
  ASSERT_EQ(edit(enabled_only, web), 204);
  ASSERT_EQ(Call("PUT", "/api/management/server/" + follower + "/firewall/sync", oidc).status, 204);
  EXPECT_EQ(Scalar("select sync_firewall from servers where machine_id = '" + follower + "'"), "t");

  EXPECT_EQ(Call("GET", "/api/management/global-firewall", oidc).body, "[]\n");
  auto accepted = global(ssh);
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(accepted.body, "");
  const Rules pushed = {"22|Anywhere|allow|tcp", "443|Anywhere|allow|tcp"};
  EXPECT_TRUE(Eventually([&] { return AgentRules(fleet.Agent(0)) == pushed; }))
      << ::testing::PrintToString(AgentRules(fleet.Agent(0)));
  EXPECT_EQ(ListedRules(follower), (Rules{"22|Anywhere|allow|tcp:g", "443|Anywhere|allow|tcp"}));
  // Firewall on but not following: the copy is stored, the agent sees it only with its next push.
  EXPECT_EQ(ListedRules(enabled_only), (Rules{"22|Anywhere|allow|tcp:g", "443|Anywhere|allow|tcp"}));
  EXPECT_EQ(AgentRules(fleet.Agent(1)), Rules{"443|Anywhere|allow|tcp"});
  EXPECT_EQ(ListedRules(off), Rules{});
  auto globals = Call("GET", "/api/management/global-firewall", oidc);
  EXPECT_TRUE(
      globals.body.ends_with(",\"to\":\"22\",\"from\":\"Anywhere\",\"action\":\"allow\",\"protocol\":\"tcp\"}]\n"))
      << globals.body;
  const std::string global_id = Scalar("select id from global_ufw_rules");

  // An equal global rule fails the whole change.
  auto duplicate = global(ssh);
  EXPECT_EQ(duplicate.status, 500);
  EXPECT_TRUE(duplicate.body.starts_with("{\"message\":\"Failed to write firewall rules\",\"innerError\":{"))
      << duplicate.body;
  EXPECT_EQ(Scalar("select count(*) from global_ufw_rules"), "1");
  for (const char* bad : {"{", R"({"addRules":{}})", R"({"removeRules":"1"})"}) {
    auto refused = global(bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_TRUE(refused.body.starts_with("{\"message\":\"Failed to decode request body\"")) << refused.body;
  }

  // Following stops: the copy stays as the server's own rule, and nothing is pushed.
  ASSERT_EQ(Call("DELETE", "/api/management/server/" + follower + "/firewall/sync", oidc).status, 204);
  EXPECT_EQ(ListedRules(follower), (Rules{"22|Anywhere|allow|tcp", "443|Anywhere|allow|tcp"}));
  EXPECT_EQ(Scalar("select sync_firewall from servers where machine_id = '" + follower + "'"), "f");

  // ... and resumes: the kept copy is linked to its global rule again, with no second copy.
  ASSERT_EQ(Call("PUT", "/api/management/server/" + follower + "/firewall/sync", oidc).status, 204);
  EXPECT_EQ(ListedRules(follower), (Rules{"22|Anywhere|allow|tcp:g", "443|Anywhere|allow|tcp"}));
  EXPECT_EQ(AgentRules(fleet.Agent(0)), pushed);

  // Removing the global rule removes its copies everywhere; the follower is pushed the rest.
  ASSERT_EQ(global("{\"removeRules\":[" + global_id + "]}").status, 202);
  EXPECT_TRUE(Eventually([&] { return AgentRules(fleet.Agent(0)) == Rules{"443|Anywhere|allow|tcp"}; }));
  EXPECT_EQ(ListedRules(enabled_only), Rules{"443|Anywhere|allow|tcp"});
  EXPECT_EQ(Scalar("select count(*) from ufw_rules where global_rule_id is not null"), "0");
}

TEST_F(FirewallE2E, EditsAtOnceLeaveTheAgentWithTheStoredRules) {
  SimulatedFleet fleet(Agents(1));
  const SimulatedAgent& agent = fleet.Agent(0);
  InsertAgent(agent);
  const std::string id = agent.machine_id;
  const std::string oidc = Bearer();
  ASSERT_EQ(Call("PUT", "/api/management/server/" + id + "/firewall", oidc).status, 204);
  ASSERT_EQ(Call("PUT", "/api/management/server/" + id + "/firewall/sync", oidc).status, 204);

  // Rule edits of the server and global changes, many at once; each push reads the rules when
  // it runs, so the last one to reach the agent must carry the last stored list.
  auto rule = [](const std::string& to) {
    return "{\"addRules\":[{\"to\":\"" + to + "\",\"from\":\"Anywhere\",\"action\":\"allow\",\"protocol\":\"tcp\"}]}";
  };
  std::vector<std::thread> callers;
  std::vector<int> statuses(24);
  for (int i = 0; i < 24; ++i) {
    callers.emplace_back([&, i] {
      statuses[i] =
          i % 3 == 0
              ? Call("PUT", "/api/management/global-firewall", oidc, rule("g" + std::to_string(i))).status
              : Call("PUT", "/api/management/server/" + id + "/firewall/rules", oidc, rule("p" + std::to_string(i)))
                    .status;
    });
  }
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < 24; ++i) EXPECT_EQ(statuses[i], i % 3 == 0 ? 202 : 204) << i;

  auto sorted = [](Rules rules) {
    for (auto& r : rules) r = r.substr(0, r.find(':'));
    std::sort(rules.begin(), rules.end());
    return rules;
  };
  const Rules stored = sorted(ListedRules(id));
  ASSERT_EQ(stored.size(), 24u);
  EXPECT_TRUE(Eventually([&] { return sorted(AgentRules(agent)) == stored; }))
      << ::testing::PrintToString(sorted(AgentRules(agent)));
}

TEST_F(FirewallE2E, AServerDeletedWhileItsAgentIsAskedIsNotFound) {
  SimulatedFleet fleet(FleetOptions(1, {"--state-dir", state_dir_, "--fault", "slow=all", "--slow-delay", "6000"}));
  InsertAgent(fleet.Agent(0));
  const std::string id = fleet.Agent(0).machine_id;
  const std::string oidc = Bearer();

  std::atomic<bool> answered = false;
  test::SimpleResponse enable;
  std::thread caller([&] {
    enable = Call("PUT", "/api/management/server/" + id + "/firewall", oidc);
    answered = true;
  });
  // Deleted after the server was loaded for the switch, while the agent takes its time (six
  // seconds: the delete must come first on a loaded machine too): once the server holds a
  // connection to the agent.
  const auto& agent = fleet.Agent(0).endpoint;
  EXPECT_TRUE(test::WaitUntil([&] { return test::OpenConnectionsTo(agent.host, agent.port) > 0; }))
      << "the switch never reached the agent";
  EXPECT_EQ(Call("DELETE", "/api/management/server/" + id, oidc).status, 204);
  EXPECT_FALSE(answered) << "the agent answered before the server was deleted";
  caller.join();
  EXPECT_EQ(enable.status, 404);
  EXPECT_EQ(enable.body, "{\"message\":\"Server not found\"}\n");
  EXPECT_EQ(Scalar("select count(*) from servers"), "0");
}

}  // namespace
}  // namespace orlane
