// The API of the real orlane-server program against PostgreSQL, the development identity
// provider, the relay service fake and simulated agents.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/api_server_test.h"

namespace orlane {
namespace {

using test::Contains;
using test::kJsonContent;
using test::kTextContent;
using testing::SimulatedFleet;

// The tests drive the server through its HTTP API and check the outcome in three places: the
// answer, the rows in the database and the server's log. Where the server works on after it has
// answered, a test polls with Eventually or WaitForLog instead of asserting at once.
class ApiE2E : public test::ApiServerTest {
 protected:
  // The relay fake's configuration fetches so far.
  std::vector<std::string> ConfigFetches() {
    // Keeps the order of the relay's request record, so the last element is the latest fetch. Only
    // targets ending in "/config" count, which leaves out requests for client lists and single
    // clients.
    std::vector<std::string> fetches;
    for (auto& target : relay_.Requests()) {
      if (target.ends_with("/config")) fetches.push_back(target);
    }
    return fetches;
  }
};

// Runs one table of requests against a single server, covering which kind of credential opens
// which route and what each refusal looks like. The rows show that the paired app token opens the
// server list and the registration key but not the relay configuration change, which takes the
// provider's token only.
TEST_F(ApiE2E, RoutingAndAccessControl) {
  InsertServer("m-1", "alpha");
  // The two rows differ in device_name: the one with a name is accepted in the table below, the
  // one with null is refused with 401.
  db_.Exec(
      "insert into pavilo_token (token, device_name) values ('paired-app-token-0123456789abcdefghij', 'Pixel'), "
      "('pairing-token', null)");
  // Holds the whole header value including the "Bearer " scheme. The table uses OidcToken() where
  // it needs the bare token, to show that provider tokens are refused without the scheme or with
  // it in lower case, while blanks around the full value are tolerated.
  const std::string oidc = Bearer();

  struct Case {
    std::string method, path, authorization, body;
    int status;
    std::optional<std::string> answer;  // exact body, when given
    // Left empty to skip the check, as in the 405 rows.
    std::string content_type;
  } cases[] = {
      {"GET", "/api/management/server", "", "", 401, "missing or malformed token\n", kTextContent},
      {"GET", "/api/management/server", "Bearer paired-app-token-0123456789abcdefghij", "", 200, std::nullopt,
       kJsonContent},
      {"GET", "/api/management/server", "paired-app-token-0123456789abcdefghij", "", 200, std::nullopt, kJsonContent},
      // A pairing token that was only shown as a QR code opens nothing.
      {"GET", "/api/management/server", "Bearer pairing-token", "", 401, "unauthorized\n", kTextContent},
      {"GET", "/api/management/server", "pairing-token", "", 401, "missing or malformed token\n", kTextContent},
      {"GET", "/api/management/server", oidc, "", 200, std::nullopt, kJsonContent},
      {"GET", "/api/management/server", "  " + oidc + " ", "", 200, std::nullopt, kJsonContent},
      {"GET", "/api/management/server", OidcToken(), "", 401, "missing or malformed token\n", kTextContent},
      {"GET", "/api/management/server", "bearer " + OidcToken(), "", 401, "missing or malformed token\n", kTextContent},
      {"GET", "/api/management/server", "Bearer not-a-token", "", 401, "unauthorized\n", kTextContent},
      {"GET", "/api/management/server/m-1", "", "", 401, "missing or malformed token\n", kTextContent},
      {"GET", "/api/management/server/unknown", oidc, "", 404, "{\"message\":\"Server not found\"}\n", kJsonContent},
      {"DELETE", "/api/management/server/unknown", "", "", 401, "missing or malformed token\n", kTextContent},
      {"POST", "/api/management/server", oidc, "", 405, "", ""},
      {"GET", "/api/management/nothing", oidc, "", 404, "404 page not found\n", kTextContent},
      {"GET", "/api/nothing", "", "", 404, "404 page not found\n", kTextContent},
      {"PUT", "/api/management/server/all/package/update", oidc, "", 202, "", kJsonContent},
      {"PUT", "/api/management/server/all/package/update", "", "", 401, "missing or malformed token\n", kTextContent},
      {"GET", "/api/relay/client", oidc, "", 200, std::nullopt, kJsonContent},
      {"GET", "/api/relay/client", "", "", 401, "missing or malformed token\n", kTextContent},
      {"PUT", "/api/relay/config/change", "Bearer paired-app-token-0123456789abcdefghij", "{\"relayServerId\":9}", 401,
       "unauthorized\n", kTextContent},
      {"PUT", "/api/relay/config/change", "paired-app-token-0123456789abcdefghij", "{\"relayServerId\":9}", 401,
       "missing or malformed token\n", kTextContent},
      {"PUT", "/api/relay/config/change", oidc, "{\"relayServerId\":9}", 202, "", kJsonContent},
      {"PUT", "/api/relay/config/change", oidc, "{\"relayServerId\":", 500, "", kJsonContent},
      {"GET", "/api/relay/config/change", oidc, "", 405, "", ""},
      {"GET", "/api/settings/registrationkey", "", "", 401, "missing or malformed token\n", kTextContent},
      {"GET", "/api/settings/registrationkey", oidc, "", 200, "\"e2e-registration-key\"\n", kJsonContent},
      {"GET", "/api/settings/registrationkey", "paired-app-token-0123456789abcdefghij", "", 200,
       "\"e2e-registration-key\"\n", kJsonContent},
      {"GET", "/api/settings/other", oidc, "", 404, "{\"message\":\"Key not found\"}\n", kJsonContent},
  };
  for (const auto& c : cases) {
    // The cut keeps the trace short: 24 characters are enough for "Bearer paired-app-token-", so
    // the rows stay distinguishable without printing whole tokens.
    SCOPED_TRACE(c.method + " " + c.path + " with '" + c.authorization.substr(0, 24) + "'");
    auto response = Call(c.method, c.path, c.authorization, c.body);
    EXPECT_EQ(response.status, c.status);
    // An unset answer skips the comparison, but an empty string does not: the 202 and 405 rows
    // require a body of zero length.
    if (c.answer) {
      EXPECT_EQ(response.body, *c.answer);
    }
    if (!c.content_type.empty()) {
      EXPECT_EQ(response.content_type, c.content_type);
    }
  }
  // The client sees only a short refusal; the log has to tell a missing header apart from a token
  // that was looked up and found inactive.
  EXPECT_TRUE(server_->WaitForLog("msg=\"no authorization header\""));
  EXPECT_TRUE(server_->WaitForLog("msg=unauthorized error=\"token is not active\""));
}

// Provider tokens depend on a live introspection call, paired app tokens only on the database, so
// stopping the provider must cut off the first kind and leave the second working.
TEST_F(ApiE2E, IdentityProviderDownRefusesTokensButKeepsServing) {
  db_.Exec("insert into pavilo_token (token, device_name) values ('paired-app-token-0123456789abcdefghij', 'Pixel')");
  const std::string oidc = Bearer();
  // Proves the token is good before the provider goes away, so the 401 answers below can only come
  // from the outage. It also means that an earlier acceptance must not be remembered and reused.
  ASSERT_EQ(Call("GET", "/api/management/server", oidc).status, 200);

  idp_.Stop();
  for (const char* path : {"/api/management/server", "/api/relay/client", "/api/settings/registrationkey"}) {
    auto refused = Call("GET", path, oidc);
    EXPECT_EQ(refused.status, 401) << path;
    EXPECT_TRUE(refused.body.starts_with("token introspection failed: ")) << refused.body;
    // The refusal passes on that introspection failed, but the provider's address must not reach
    // the client.
    EXPECT_EQ(refused.body.find(idp_.Domain()), std::string::npos) << "names the provider: " << refused.body;
    EXPECT_EQ(refused.content_type, kTextContent);
  }
  // A changing request is refused in the same way: the body is valid and would otherwise be
  // answered with 202.
  auto relay = Call("PUT", "/api/relay/config/change", oidc, "{\"relayServerId\":1}");
  EXPECT_EQ(relay.status, 401);

  // This token is checked against the pavilo_token row inserted above, so it needs no provider.
  EXPECT_EQ(Call("GET", "/api/management/server", "Bearer paired-app-token-0123456789abcdefghij").status, 200);
  EXPECT_TRUE(server_->Running());
  EXPECT_TRUE(server_->WaitForLog("msg=unauthorized error=\"token introspection failed: "));
}

TEST_F(ApiE2E, EnrolsAgentsThatComeAtOnce) {
  // Each enrolment creates a package partition; those that run at the same time must not end
  // each other with "deadlock detected".
  SimulatedFleet fleet(FleetOptions(6));
  std::vector<std::thread> agents;
  // Sized before any thread starts. Each thread writes only its own element and the vector never
  // grows while they run, so no lock is needed.
  std::vector<test::SimpleResponse> answers(6);
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Everything
    // else is captured by reference, which holds because all threads are joined before those
    // objects go out of scope.
    agents.emplace_back([&, i] {
      const auto& agent = fleet.Agent(i);
      const std::string body = "{\"machineId\":\"" + agent.machine_id +
                               "\",\"hoster\":\"sim\",\"communicationToken\":\"" + agent.endpoint.token +
                               "\",\"quilletHost\":\"" + agent.endpoint.host +
                               "\",\"quilletPort\":" + std::to_string(agent.endpoint.port) + "}";
      // Enrolment is authorised by the registration key, not by a token of the identity provider.
      answers[i] = Call("POST", "/api/server/enroll", std::string("Bearer ") + test::kRegistrationKey, body);
    });
  }
  // The answers may be read only after the joins; the checks then run on the main thread.
  for (auto& agent : agents) agent.join();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(answers[i].status, 204) << i << ": " << answers[i].body;
  // A row alone would not be enough: the host name is null until a server has been refreshed, so
  // this also requires that all six agents were queried by the time their enrolments were
  // answered.
  EXPECT_EQ(Scalar("select count(*) from servers where hostname is not null"), "6");
  // Counts servers rather than packages, so one agent with many packages cannot hide another that
  // has none.
  EXPECT_EQ(Scalar("select count(distinct server_id) from packages"), "6");

  // Deletions drop partitions: the same.
  const std::string oidc = Bearer();
  // Elements 0 and 1 are reused, again one per thread, and read only after both joins. Six servers
  // less these two leave the four expected at the end.
  std::thread remove([&] { answers[0] = Call("DELETE", "/api/management/server/" + fleet.Agent(0).machine_id, oidc); });
  std::thread remove_other(
      [&] { answers[1] = Call("DELETE", "/api/management/server/" + fleet.Agent(1).machine_id, oidc); });
  remove.join();
  remove_other.join();
  EXPECT_EQ(answers[0].status, 204) << answers[0].body;
  EXPECT_EQ(answers[1].status, 204) << answers[1].body;
  EXPECT_EQ(Scalar("select count(*) from servers"), "4");
}

// Covers the list, its statistics variant and the details of one server, then checks all the
// collected bodies for values that must stay inside the server.
TEST_F(ApiE2E, ListsServersAndShowsDetailsWithoutSecrets) {
  // Inserted as bravo, alpha, charlie, so an answer in insertion order would fail the sorting
  // check below. The three also differ in their relay ids: none for m-b, server 1 with client 2
  // for m-a, and server 1 without a client for m-c.
  InsertServer("m-b", "bravo");
  InsertServer("m-a", "alpha", "", 0, "", 1, 2);
  InsertServer("m-c", "charlie", "", 0, "", 1, std::nullopt);
  // Enrolled, not yet refreshed: host name, memory, uptime and online flag are still null.
  db_.Exec(
      "insert into servers (machine_id, communication_host, communication_port, communication_token, hoster, "
      "status, auto_update, firewall_enabled, sync_firewall, last_reported, cost, billing_period, server_name) "
      "values ('m-new', 'new.invalid', 1, 'token-m-new', 'sim', 0, true, false, false, 0, 0, 0, '')");
  const std::string oidc = Bearer();

  auto list = Call("GET", "/api/management/server", oidc);
  ASSERT_EQ(list.status, 200) << list.body;
  // Null columns must come out as empty or zero values, not as JSON null or missing fields.
  EXPECT_TRUE(Contains(list.body,
                       "\"machineId\":\"m-new\",\"hoster\":\"sim\",\"communicationHost\":\"new.invalid\","
                       "\"communicationPort\":1,\"hostname\":\"\",\"ram\":0,\"uptime\":0,"))
      << list.body;
  auto alpha = list.body.find("\"hostname\":\"alpha\"");
  auto bravo = list.body.find("\"hostname\":\"bravo\"");
  auto charlie = list.body.find("\"hostname\":\"charlie\"");
  // find returns npos, the largest value of its type, when nothing matches. A missing alpha or
  // bravo therefore fails its "less than", and only charlie needs a check of its own.
  EXPECT_TRUE(alpha < bravo && bravo < charlie && charlie != std::string::npos) << list.body;
  EXPECT_FALSE(Contains(list.body, "packageStats"));

  // The statistics variant lists only servers that have packages: none here.
  struct Query {
    std::string query;
    // Whether the query selects the statistics variant. The presence of the exact key decides, not
    // its value, so "with-stats=no" selects it too.
    bool stats;
  } queries[] = {{"?with-stats", true}, {"?with-stats=", true}, {"?with-stats=no", true},
                 {"?withstats", false}, {"?with_stats", false}, {"?other=with-stats", false}};
  for (const auto& q : queries) {
    auto r = Call("GET", "/api/management/server" + q.query, oidc);
    EXPECT_EQ(r.status, 200);
    // Works in both directions: the variant must give the empty list, and any other query must
    // give something else, since four servers exist.
    EXPECT_EQ(r.body == "[]\n", q.stats) << q.query << ": " << r.body;
  }

  // m-a holds relay server 1 and client 2, so the details must include that client as the relay
  // service describes it.
  auto with_relay = Call("GET", "/api/management/server/m-a", oidc);
  ASSERT_EQ(with_relay.status, 200) << with_relay.body;
  EXPECT_EQ(with_relay.content_type, kJsonContent);
  EXPECT_TRUE(Contains(with_relay.body,
                       "\"relayClient\":{\"id\":2,\"name\":\"beta\",\"publicKey\":\"pub-1-2\","
                       "\"relayServerId\":1,\"allocatedIp\":\"10.8.1.2/32\""))
      << with_relay.body;
  EXPECT_TRUE(Contains(with_relay.body, "\"operatingSystem\":{\"version\":\"12\",\"name\":\"Debian\"}"));

  // A relay server id without a client id is not an assignment: the relayClient field is left out,
  // just as for a server with neither.
  auto without_client_id = Call("GET", "/api/management/server/m-c", oidc);
  EXPECT_EQ(without_client_id.status, 200);
  EXPECT_FALSE(Contains(without_client_id.body, "relayClient"));
  auto without_relay = Call("GET", "/api/management/server/m-b", oidc);
  EXPECT_EQ(without_relay.status, 200);
  EXPECT_FALSE(Contains(without_relay.body, "relayClient"));

  for (const auto& body : {list.body, with_relay.body, without_client_id.body, without_relay.body}) {
    // Some entries are prefixes of stored values, such as "token-m-" for 'token-m-new', others are
    // field names. The last one joins two names because relayServerId on its own is legitimate
    // inside relayClient, where allocatedIp follows it.
    for (const char* secret : {"token-m-", "communicationToken", "priv-", "psk-", "privateKey", "presharedKey",
                               "relayServerId\":1,\"relayClientId"}) {
      EXPECT_FALSE(Contains(body, secret)) << secret << " in " << body;
    }
  }

  // Makes the relay fail for exactly the client that m-a refers to. The details request then fails
  // as a whole instead of leaving the client out, and the relay's status appears in the log only.
  relay_.SetState(R"({"servers":[],"failures":{"/api/management/server/1/client/2":502}})");
  auto failed = Call("GET", "/api/management/server/m-a", oidc);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"message\":\"Failed to fetch server\",\"innerError\":{}}\n");
  EXPECT_TRUE(
      server_->WaitForLog("msg=\"Failed to get relay client for server\" server=alpha "
                          "error=\"failed to fetch relay client: 502 Bad Gateway\""));
}

TEST_F(ApiE2E, EditsServers) {
  InsertServer("m-a", "alpha");
  InsertServer("m-b", "bravo");
  const std::string oidc = Bearer();

  // An edit writes only its own three columns, never the rest of the record it loaded.
  db_.Exec(
      "create function refuse_write() returns trigger as $$ begin "
      "raise exception 'column outside the operation written'; end; $$ language plpgsql;"
      "create trigger guard before update of hoster, communication_host, communication_port, "
      "communication_token, hostname, ram, uptime, status, last_reported, firewall_enabled, sync_firewall, "
      "relay_client_id, relay_server_id, is_online, auto_update on servers "
      "for each row execute function refuse_write()");
  // PostgreSQL fires an "update of" trigger when a listed column is named in the SET clause, even
  // if its value stays the same. Writing back the whole loaded record would therefore raise the
  // exception, although no data would differ.
  auto put = [&](const std::string& body) { return Call("PUT", "/api/management/server/m-a", oidc, body); };
  // The host name in the body is not editable: it is neither rejected nor stored, as the check for
  // "alpha" below shows.
  EXPECT_EQ(put(R"({"serverName":"web <1>","billingPeriod":12,"cost":9.5,"hostname":"ignored"})").status, 204);
  auto details = Call("GET", "/api/management/server/m-a", oidc).body;
  EXPECT_TRUE(Contains(details, "\"cost\":9.5,\"billingPeriod\":12,\"serverName\":\"web \\u003c1\\u003e\"")) << details;
  EXPECT_TRUE(Contains(details, "\"hostname\":\"alpha\""));

  // An edit replaces all three values. Fields missing from the body are reset, not kept: cost goes
  // from 9.5 to 0, the billing period from 12 to 0 and the name to an empty string.
  EXPECT_EQ(put("{}").status, 204);
  details = Call("GET", "/api/management/server/m-a", oidc).body;
  EXPECT_TRUE(Contains(details, "\"cost\":0,\"billingPeriod\":0,\"serverName\":\"\"")) << details;

  // One body each for no content, invalid JSON, a wrong field type and a wrong top-level type. All
  // must end as 400.
  for (const char* bad : {"", "nonsense", R"({"cost":"cheap"})", "[1]"}) {
    auto refused = put(bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_TRUE(refused.body.starts_with("{\"message\":\"Failed to decode request body\",\"innerError\":{"))
        << refused.body;
  }

  // Has to go before the next step, because auto_update is among the guarded columns.
  db_.Exec("drop trigger guard on servers");

  // The method carries the value: PUT switches automatic updates on and DELETE switches them off,
  // without a body.
  EXPECT_EQ(Call("PUT", "/api/management/server/m-a/auto-update", oidc).status, 204);
  EXPECT_EQ(Scalar("select auto_update from servers where machine_id = 'm-a'"), "t");
  EXPECT_EQ(Call("DELETE", "/api/management/server/m-a/auto-update", oidc).status, 204);
  EXPECT_EQ(Scalar("select auto_update from servers where machine_id = 'm-a'"), "f");

  EXPECT_EQ(Call("DELETE", "/api/management/server/m-b", oidc).status, 204);
  EXPECT_EQ(Call("GET", "/api/management/server/m-b", oidc).status, 404);
  EXPECT_EQ(Scalar("select count(*) from servers"), "1");
}

TEST_F(ApiE2E, ExecutesRebootAndShutdown) {
  SimulatedFleet fleet(FleetOptions(1));
  InsertAgent(fleet.Agent(0));
  // Nothing is expected to listen on this port, so commands for this server fail when its agent is
  // contacted.
  InsertServer("m-gone", "gone", "127.0.0.1", test::FreeLoopbackPort());
  const std::string oidc = Bearer();
  // The body is sent as it stands. A command is a JSON string, so its quotes are part of the body.
  auto execute = [&](const std::string& machine, const std::string& body) {
    return Call("POST", "/api/management/server/" + machine + "/execute", oidc, body);
  };

  struct Case {
    std::string body;
    std::string answer_start;
  } invalid[] = {
      {"\"Reboot\"", "{\"message\":\"Invalid command\"}\n"},
      {"\"restart\"", "{\"message\":\"Invalid command\"}\n"},
      {"reboot", "{\"message\":\"Invalid command\",\"innerError\":{}}\n"},
      {"42", "{\"message\":\"Invalid command\",\"innerError\":{}}\n"},
  };
  // The first two bodies decode as strings but name no command, and the match is case-sensitive.
  // The last two do not decode as a string at all, and only those answers carry innerError.
  for (const auto& c : invalid) {
    auto r = execute(fleet.Agent(0).machine_id, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.answer_start) << c.body;
  }

  EXPECT_EQ(execute(fleet.Agent(0).machine_id, "\"reboot\"").status, 204);
  // The server is marked offline as part of the request, so this can be checked without waiting.
  EXPECT_EQ(Scalar("select is_online from servers where machine_id = '" + fleet.Agent(0).machine_id + "'"), "f");

  auto failed = execute("m-gone", "\"shutdown\"");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with("{\"message\":\"Failed to shutdown server\",\"innerError\":{")) << failed.body;
  // The message names the command that failed, so both commands are tried against the unreachable
  // agent.
  failed = execute("m-gone", "\"reboot\"");
  EXPECT_TRUE(failed.body.starts_with("{\"message\":\"Failed to reboot server\"")) << failed.body;
}

TEST_F(ApiE2E, UpdatesAllOnlineServersInTheBackground) {
  SimulatedFleet fleet(FleetOptions(2));
  InsertAgent(fleet.Agent(0));
  InsertAgent(fleet.Agent(1));
  // Marks the second agent as busy before the request, so that the update has one server to take
  // and one to pass over.
  db_.Exec("update servers set status = 1 where machine_id = '" + fleet.Agent(1).machine_id + "'");

  auto r = Call("PUT", "/api/management/server/all/package/update", Bearer());
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  // The first agent's update output lands in its transaction log; the busy one is skipped.
  EXPECT_TRUE(Eventually([&] {
    // Both conditions are needed: log entries may appear while the update is still running, and
    // the status could be 0 before it has begun.
    return Scalar("select count(*) from log_entries where server_id = '" + fleet.Agent(0).machine_id + "'") != "0" &&
           Scalar("select status from servers where machine_id = '" + fleet.Agent(0).machine_id + "'") == "0";
  }));
  // Checked only after the first agent has finished, when the background run has had its chance to
  // reach the second one.
  EXPECT_EQ(Scalar("select count(*) from log_entries where server_id = '" + fleet.Agent(1).machine_id + "'"), "0");
}

// The relay's configuration fetches serve as the measure of how many agents were pushed to. They
// add up over the test, 1, then 4, then 5, so a step that adds or drops a push shifts the later
// totals.
TEST_F(ApiE2E, AssignsRelayClientsAndPushesConfiguration) {
  // The fault applies to agent 2, whose broken answer is needed for the notification step further
  // down.
  SimulatedFleet fleet(FleetOptions(3, {"--fault", "bad-status=2"}));
  InsertAgent(fleet.Agent(0));
  // Agents 1 and 2 share client 2 of relay server 1, which makes beta unavailable from the start.
  InsertAgent(fleet.Agent(1), 1, 2);
  InsertAgent(fleet.Agent(2), 1, 2);
  // Client ids are unique only within a relay server: alpha and gamma both have id 1. Code that
  // compared the client id alone would mix them up.
  relay_.SetState(
      R"({"servers":[{"id":1,"clients":[)"
      R"({"id":1,"name":"alpha","publicKey":"pub-1","privateKey":"priv-1","presharedKey":"psk-1","relayServerId":1,"allocatedIp":"10.8.1.1/32","allowedIp":"10.8.0.0/16","enabled":true},)"
      R"({"id":2,"name":"beta","publicKey":"pub-2","privateKey":"priv-2","presharedKey":"psk-2","relayServerId":1,"allocatedIp":"10.8.1.2/32","allowedIp":"10.8.0.0/16","enabled":true}]},)"
      R"({"id":2,"clients":[{"id":1,"name":"gamma","publicKey":"pub-3","privateKey":"priv-3","presharedKey":"psk-3","relayServerId":2,"allocatedIp":"10.8.2.1/32","allowedIp":"10.8.0.0/16","enabled":false}]}]})");
  const std::string oidc = Bearer();

  auto all = Call("GET", "/api/relay/client", oidc);
  // The clients of all relay servers are joined into one list. Comparing the whole body also
  // proves that the private and preshared keys given to the fake are left out.
  EXPECT_EQ(all.body,
            "[{\"id\":1,\"name\":\"alpha\",\"publicKey\":\"pub-1\",\"relayServerId\":1,\"allocatedIp\":\"10.8.1.1/32\","
            "\"allowedIp\":\"10.8.0.0/16\",\"enabled\":true},"
            "{\"id\":2,\"name\":\"beta\",\"publicKey\":\"pub-2\",\"relayServerId\":1,\"allocatedIp\":\"10.8.1.2/32\","
            "\"allowedIp\":\"10.8.0.0/16\",\"enabled\":true},"
            "{\"id\":1,\"name\":\"gamma\",\"publicKey\":\"pub-3\",\"relayServerId\":2,\"allocatedIp\":\"10.8.2.1/32\","
            "\"allowedIp\":\"10.8.0.0/16\",\"enabled\":false}]\n");
  auto available = Call("GET", "/api/relay/client/available", oidc);
  EXPECT_FALSE(Contains(available.body, "\"name\":\"beta\""));
  EXPECT_TRUE(Contains(available.body, "\"name\":\"alpha\"") && Contains(available.body, "\"name\":\"gamma\""));

  // Assigning client 1 of relay server 1: stored, pushed, and no longer available; client 1 of
  // relay server 2 still is. The assignment writes the relay ids and nothing else of the record
  // it loaded (the push may mark the server online or offline).
  db_.Exec(
      "create function refuse_write() returns trigger as $$ begin "
      "raise exception 'column outside the operation written'; end; $$ language plpgsql;"
      "create trigger guard before update of hoster, communication_host, communication_port, "
      "communication_token, hostname, ram, uptime, status, last_reported, firewall_enabled, sync_firewall, "
      "cost, billing_period, server_name, auto_update on servers for each row execute function refuse_write()");
  EXPECT_EQ(Call("PUT", "/api/management/server/" + fleet.Agent(0).machine_id + "/relay", oidc,
                 R"({"relayServerId":1,"relayClientId":1})")
                .status,
            204);
  db_.Exec("drop trigger guard on servers");
  EXPECT_EQ(Scalar("select relay_server_id || '/' || relay_client_id from servers where machine_id = '" +
                   fleet.Agent(0).machine_id + "'"),
            "1/1");
  // The first fetch of the test, caused by the assignment. It is polled for because the push need
  // not be finished when the 204 arrives.
  EXPECT_TRUE(Eventually([&] { return ConfigFetches().size() == 1; }));
  available = Call("GET", "/api/relay/client/available", oidc);
  // Alpha is now held by agent 0 and beta by the other two. Gamma remains although its client id
  // is also 1, because its relay server differs.
  EXPECT_EQ(available.body,
            "[{\"id\":1,\"name\":\"gamma\",\"publicKey\":\"pub-3\",\"relayServerId\":2,\"allocatedIp\":\"10.8.2.1/32\","
            "\"allowedIp\":\"10.8.0.0/16\",\"enabled\":false}]\n");

  // The truncated body must be refused without a push; an extra fetch would upset the totals
  // below.
  EXPECT_EQ(Call("PUT", "/api/management/server/" + fleet.Agent(0).machine_id + "/relay", oidc, "{").status, 400);

  // A notification without a client id reaches every server of the relay server; the agent
  // with the broken answer is logged and the others are still served.
  EXPECT_EQ(Call("PUT", "/api/relay/config/change", oidc, R"({"relayServerId":1})").status, 202);
  // One earlier fetch plus one for each of the three agents. Agent 2 is included, so its
  // configuration is fetched even though its answer is broken. Waiting for all of them also keeps
  // a late fetch from being taken for the result of the next step.
  EXPECT_TRUE(Eventually([&] { return ConfigFetches().size() == 4; })) << ConfigFetches().size();
  EXPECT_TRUE(
      server_->WaitForLog("msg=\"Failed to send request to update relay config\" server=" + fleet.Agent(2).hostname));

  // With a client id only the servers holding both ids.
  EXPECT_EQ(Call("PUT", "/api/relay/config/change", oidc, R"({"relayServerId":1,"relayClientId":1})").status, 202);
  // Only agent 0 holds server 1 together with client 1, so the total rises by one, from 4 to 5.
  EXPECT_TRUE(Eventually([&] { return ConfigFetches().size() == 5; }));
  auto fetches = ConfigFetches();
  // The total alone would not show which client was served; the path of the latest fetch does.
  EXPECT_EQ(fetches.back(), "/api/management/server/1/client/1/config");

  // Replaces the fake's state so that listing its servers fails. The client gets a 500 with an
  // empty innerError, while the relay's 503 is found only in the log.
  relay_.SetState(R"({"servers":[],"failures":{"/api/management/server":503}})");
  auto broken = Call("GET", "/api/relay/client", oidc);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "{\"message\":\"Failed to fetch server\",\"innerError\":{}}\n");
  EXPECT_TRUE(server_->WaitForLog(
      "msg=\"Failed to get relay clients\" error=\"failed to fetch relay servers: 503 Service Unavailable\""));
}

}  // namespace
}  // namespace orlane
