// The agent API of the real orlane-server program: enrolment against simulated agents, and the
// firewall and WireGuard configuration an enrolled agent fetches with its token.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/api_server_test.h"
#include "support/simulated_fleet.h"
#include "util/json.h"

namespace orlane {
namespace {

using testing::SimulatedAgent;
using testing::SimulatedFleet;

class AgentApiE2E : public test::ApiServerTest {
 protected:
  static std::string Body(const std::string& machineId, const std::string& host, const std::string& port,
                          const std::string& token) {
    return "{\"machineId\":\"" + machineId + "\",\"hoster\":\"sim\",\"communicationToken\":\"" + token +
           "\",\"quilletHost\":\"" + host + "\",\"quilletPort\":" + port + "}";
  }
  static std::string Body(const SimulatedAgent& a) {
    return Body(a.machine_id, a.endpoint.host, std::to_string(a.endpoint.port), a.endpoint.token);
  }
  test::SimpleResponse Enrol(const std::string& body, const std::string& authorization = Key()) {
    return Call("POST", "/api/server/enroll", authorization, body);
  }
  static std::string Key() { return std::string("Bearer ") + test::kRegistrationKey; }
  int Count(const std::string& sql) { return std::stoi(Scalar(sql)); }

  // No log line of the server holds the secret.
  void ExpectNotLogged(const std::string& secret) {
    for (const std::string& line : server_->Logs()) EXPECT_FALSE(test::Contains(line, secret)) << line;
  }
};

TEST_F(AgentApiE2E, EnrolmentRefreshesTheNewServerAndUpdatesItsPackages) {
  // An agent that only speaks V2 of the system information request.
  SimulatedFleet fleet(FleetOptions(1, {"--address", "127.67.0.1", "--fault", "refuse-v3=all"}));
  const SimulatedAgent& agent = fleet.Agent(0);
  auto answer = Enrol(Body(agent));
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(answer.body, "");

  const std::string id = "'" + agent.machine_id + "'";
  EXPECT_EQ(Scalar("select hostname || '/' || communication_host || '/' || communication_port || '/' || "
                   "is_online || '/' || auto_update || '/' || status from servers where machine_id = " + id),
            agent.hostname + "/" + agent.endpoint.host + "/" + std::to_string(agent.endpoint.port) + "/true/true/0");
  EXPECT_EQ(Count("select count(*) from data_point where server_id = " + id), 1);
  EXPECT_EQ(Count("select count(*) from operating_systems where server_id = " + id), 1);
  EXPECT_GT(Count("select count(*) from packages where server_id = " + id), 0);
  // The first automatic update ran before the answer: its output is in the transaction log and
  // nothing is pending any more.
  EXPECT_GT(Count("select count(*) from log_entries where server_id = " + id), 0);
  EXPECT_EQ(Count("select count(*) from packages where has_update and server_id = " + id), 0);
  EXPECT_TRUE(server_->WaitForLog("msg=\"Sysinfo request failed\" server=new-enrolled-server status_code=400"));
  EXPECT_TRUE(server_->WaitForLog("msg=\"Updated packages\" server=" + agent.hostname));
  ExpectNotLogged(agent.endpoint.token);
}

TEST_F(AgentApiE2E, RefusedEnrolmentsLeaveTheFleetAsItWas) {
  SimulatedFleet fleet(FleetOptions(2, {"--address", "127.67.1.1"}));
  const SimulatedAgent& first = fleet.Agent(0);
  const SimulatedAgent& second = fleet.Agent(1);
  ASSERT_EQ(Enrol(Body(first)).status, 204);
  const std::string firstRow = Scalar("select communication_host || ':' || communication_port || ':' || "
                                      "communication_token from servers where machine_id = '" + first.machine_id + "'");
  const std::string port = std::to_string(second.endpoint.port);

  struct Case {
    std::string name, authorization, body;
    int status;
    std::optional<std::string> answer;  // exact body, when given
  } cases[] = {
      {"no key", "", Body(second), 401, ""},
      {"bearer in lower case", std::string("bearer ") + test::kRegistrationKey, Body(second), 401, ""},
      {"key with a trailing blank", Key() + " ", Body(second), 401, ""},
      {"empty key", "Bearer ", Body(second), 401, ""},
      {"port 70000", Key(), Body(second.machine_id, second.endpoint.host, "70000", second.endpoint.token), 400,
       std::nullopt},
      {"not JSON", Key(), "{", 400, std::nullopt},
      {"no machine id", Key(), Body("", second.endpoint.host, port, second.endpoint.token), 400,
       "machineId must not be empty\n"},
      {"duplicate machine id", Key(), Body(first.machine_id, second.endpoint.host, port, second.endpoint.token), 500,
       std::nullopt},
      {"agent unreachable", Key(), Body(second.machine_id, "127.67.1.250", "9", second.endpoint.token), 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Enrol(c.body, c.authorization);
    EXPECT_EQ(answer.status, c.status);
    if (c.answer) EXPECT_EQ(answer.body, *c.answer);
    if (c.status == 400 || c.status == 500) {
      EXPECT_TRUE(c.answer || answer.content_type == test::kTextContent) << answer.content_type;
    }
    if (c.name == "port 70000") EXPECT_TRUE(test::Contains(answer.body, "quilletPort")) << answer.body;
    if (c.name == "duplicate machine id") EXPECT_TRUE(test::Contains(answer.body, "duplicate key")) << answer.body;
  }
  EXPECT_TRUE(server_->WaitForLog("msg=\"Failed to refresh sysinfo for new server\""));
  EXPECT_EQ(Count("select count(*) from servers"), 1);
  EXPECT_EQ(Scalar("select communication_host || ':' || communication_port || ':' || communication_token "
                   "from servers where machine_id = '" + first.machine_id + "'"),
            firstRow);
  ExpectNotLogged(first.endpoint.token);
  ExpectNotLogged(second.endpoint.token);
}

TEST_F(AgentApiE2E, AnAgentFetchesItsFirewallRulesAndRelayConfigurationWithItsOwnToken) {
  InsertServer("m-1", "alpha", "", 0, "token-one", 1, 1);
  InsertServer("m-2", "beta", "", 0, "token-two");
  db_.Exec("update servers set firewall_enabled = true where machine_id = 'm-1';"
           "insert into global_ufw_rules (\"to\", \"from\", action, protocol) values "
           "('22', 'any', 'allow', 'tcp'), ('80', 'any', 'allow', 'tcp'), ('443', '<lan>&', 'allow', 'tcp');"
           "insert into ufw_rules (\"to\", \"from\", action, protocol, server_id) values "
           "('8080', '10.0.0.0/8', 'allow', 'tcp', 'm-1'), ('53', 'any', 'deny', 'udp', 'm-1')");

  auto rules = Call("GET", "/api/server/m-1/firewall", "Bearer token-one");
  ASSERT_EQ(rules.status, 200);
  auto parsed = util::ParseJsonText(rules.body);
  ASSERT_TRUE(parsed) << rules.body;
  EXPECT_TRUE(parsed->as_object().at("enabled").as_bool());
  const auto& list = parsed->as_object().at("rules").as_array();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].as_object().at("from").as_string(), "any");  // own rules first, by from, to, action
  EXPECT_EQ(list[1].as_object().at("to").as_string(), "8080");
  EXPECT_TRUE(test::Contains(rules.body, "\\u003clan\\u003e\\u0026")) << rules.body;
  EXPECT_EQ(Call("GET", "/api/server/m-2/firewall", "Bearer token-two").body, "{\"enabled\":false,\"rules\":[]}\n");

  struct Case {
    std::string path, authorization;
    int status;
  } refused[] = {
      {"/api/server/m-1/firewall", "Bearer token-two", 401},  // another machine's token
      {"/api/server/m-1/firewall", "token-one", 401},
      {"/api/server/unknown/firewall", "Bearer token-one", 401},
      {"/api/server/m-2/wireguard", "Bearer token-two", 404},  // no relay client
      {"/api/server/m-1/other", "Bearer token-one", 404},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path + " " + c.authorization);
    auto answer = Call("GET", c.path, c.authorization);
    EXPECT_EQ(answer.status, c.status);
    if (c.status != 404 || c.path.ends_with("wireguard")) EXPECT_EQ(answer.body, "");
  }
  auto wireguard = Call("GET", "/api/server/m-1/wireguard", "Bearer token-one");
  EXPECT_EQ(wireguard.status, 200);
  EXPECT_TRUE(test::Contains(wireguard.body, "[Interface]\nPrivateKey = ")) << wireguard.body;
}

}  // namespace
}  // namespace orlane
