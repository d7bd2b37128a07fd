// The whole route index against the real program: every method and path with the access
// check in front of it, called by every kind of caller (no credentials, a bad token, an unpaired
// app token, another server's communication token, the registration key, a read-only user's token,
// an operator's token, a paired app token, the server's own token). Each is refused with the text
// of the route's check or let through as the route's access rule says; a read-only user reads
// what an operator reads and is refused every change. One row per route.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/api_server_test.h"
#include "support/event_stream_client.h"
#include "support/simulated_fleet.h"

namespace orlane {
namespace {

// The credential a route asks for.
enum class Access {
  Web,           // an OpenID Connect access token or a paired app token
  Oidc,          // an OpenID Connect access token only
  App,           // a paired app token only
  Agent,         // the communication token of the server in the path
  Registration,  // the registration key
  None,
};

// Who calls, and with what.
enum class Caller {
  Nobody,             // no Authorization header
  BadToken,           // a token nobody issued
  UnpairedAppToken,   // handed out for a QR pairing that never happened
  OtherServersToken,  // the communication token of another managed server
  RegistrationKey,
  ReaderToken,      // an active OpenID Connect access token without the operator role
  OidcToken,        // an active OpenID Connect access token of an operator
  AppToken,         // a paired app token
  OwnServersToken,  // the communication token of the server in the path
};

struct Route {
  std::string method;
  std::string path;  // "{id}" stands for the simulated agent's machine id
  Access access;
  int authorised;  // the status of an authorised request
  std::string body = "";
  bool stream = false;  // a Server-Sent Events stream: its head is all that is read
};

// The callers a route lets through; the first is the one whose answer the route table gives.
std::vector<Caller> Accepted(Access access) {
  switch (access) {
    case Access::Web: return {Caller::OidcToken, Caller::AppToken, Caller::ReaderToken};
    case Access::Oidc: return {Caller::OidcToken, Caller::ReaderToken};
    case Access::App: return {Caller::AppToken};
    case Access::Agent: return {Caller::OwnServersToken};
    case Access::Registration: return {Caller::RegistrationKey};
    case Access::None: return {};
  }
  return {};
}

// The plain-text refusal the operators' check gives; the app, agent and key checks refuse
// with an empty body.
std::string Refusal(Access access, Caller caller) {
  if (access != Access::Web && access != Access::Oidc) return "";
  return caller == Caller::Nobody ? "missing or malformed token\n" : "unauthorized\n";
}

struct CallerCase {
  Caller caller;
  const char* name;
};
constexpr CallerCase kCallers[] = {
    {Caller::Nobody, "no credentials"},
    {Caller::BadToken, "a bad token"},
    {Caller::UnpairedAppToken, "an unpaired app token"},
    {Caller::OtherServersToken, "another server's communication token"},
    {Caller::RegistrationKey, "the registration key"},
    {Caller::ReaderToken, "a read-only OpenID Connect token"},
    {Caller::OidcToken, "an OpenID Connect token"},
    {Caller::AppToken, "a paired app token"},
    {Caller::OwnServersToken, "the server's own communication token"},
};

class RouteIndexE2E : public test::ApiServerTest {
 protected:
  std::string Authorization(Caller caller, const testing::SimulatedAgent& agent) {
    switch (caller) {
      case Caller::Nobody: return "";
      case Caller::BadToken: return "Bearer not-a-token";
      case Caller::UnpairedAppToken: return "Bearer " + std::string(kUnpairedAppToken);
      case Caller::OtherServersToken: return "Bearer token-m-other";
      case Caller::RegistrationKey: return "Bearer " + std::string(test::kRegistrationKey);
      case Caller::ReaderToken: return "Bearer " + ReaderToken();
      case Caller::OidcToken: return Bearer();
      case Caller::AppToken: return "Bearer " + std::string(kAppToken);
      case Caller::OwnServersToken: return "Bearer " + agent.endpoint.token;
    }
    return {};
  }

  const std::string& ReaderToken() {
    if (reader_token_.empty()) reader_token_ = idp_.ReaderAccessToken();
    return reader_token_;
  }
  std::string reader_token_;

  static constexpr const char* kAppToken = "paired-app-token-0123456789abcdefghij";
  static constexpr const char* kUnpairedAppToken = "unpaired-app-token-0123456789abcdefghij";
};

TEST_F(RouteIndexE2E, EveryRouteChecksItsCallerFirst) {
  testing::SimulatedFleet fleet(FleetOptions(1));
  const testing::SimulatedAgent& agent = fleet.Agent(0);
  InsertAgent(agent);
  InsertServer("m-other", "other");
  InsertServer("m-delete", "doomed");
  db_.Exec(std::string("insert into pavilo_token (token, device_name) values ('") + kAppToken + "', 'Pixel'), ('" +
           kUnpairedAppToken + "', null), ('revoked-app-token-0123456789abcdefghij', 'Old phone')");
  const std::string revoked_app = Scalar("select id from pavilo_token where device_name = 'Old phone'");
  // One measurement of the agent, so that the app's statistics have something to show whether or
  // not a refresh that a route starts in the background has stored one by then.
  db_.Exec(
      "insert into data_point (id, \"timestamp\", server_id, ram_used, ram_total, ram_available, swap_used, "
      "swap_total, swap_available, cpu_temperature) values ('route-index-point', now(), '" +
      agent.machine_id +
      "', 1, 2, 1, 0, 0, 0, 40);"
      "insert into cpu_data_point (usage, cpu_id, data_point_id, \"timestamp\") "
      "select 5, 'cpu0', id, \"timestamp\" from data_point where id = 'route-index-point';"
      "insert into disk_data_point (available, total, used, partition, data_point_id, \"timestamp\") "
      "select 1, 2, 1, '/', id, \"timestamp\" from data_point where id = 'route-index-point'");

  using enum Access;
  const std::vector<Route> routes = {
      {"GET", "/api/management/server", Web, 200},
      {"GET", "/api/management/server/{id}", Web, 200},
      {"PUT", "/api/management/server/{id}", Web, 204, "{}"},
      {"DELETE", "/api/management/server/m-delete", Web, 204},
      {"POST", "/api/management/server/{id}/execute", Web, 400, "\"nothing\""},
      {"PUT", "/api/management/server/{id}/auto-update", Web, 204},
      {"DELETE", "/api/management/server/{id}/auto-update", Web, 204},
      {"PUT", "/api/management/server/{id}/relay", Web, 400, "{"},
      {"GET", "/api/management/server/{id}/firewall", Web, 200},
      {"PUT", "/api/management/server/{id}/firewall", Web, 204},
      {"DELETE", "/api/management/server/{id}/firewall", Web, 204},
      {"PUT", "/api/management/server/{id}/firewall/sync", Web, 204},
      {"DELETE", "/api/management/server/{id}/firewall/sync", Web, 204},
      {"PUT", "/api/management/server/{id}/firewall/rules", Web, 204, "{}"},
      {"GET", "/api/management/server/{id}/package/installed", Web, 200},
      {"GET", "/api/management/server/{id}/package/available", Web, 200},
      {"PUT", "/api/management/server/{id}/package/transaction", Web, 400, "{"},
      {"GET", "/api/management/server/{id}/alerts/recent", Web, 200},
      {"GET", "/api/management/server/{id}/log", Web, 200},
      {"DELETE", "/api/management/server/{id}/log", Web, 204},
      {"GET", "/api/management/server/{id}/systemctl", Web, 200},
      {"PUT", "/api/management/server/{id}/systemctl/ufw.service/restart", Web, 204},
      {"PUT", "/api/management/server/{id}/systemctl/ufw.service/start", Web, 204},
      {"PUT", "/api/management/server/{id}/systemctl/ufw.service/stop", Web, 204},
      {"PUT", "/api/management/server/{id}/systemctl/ufw.service/enable", Web, 204},
      {"PUT", "/api/management/server/{id}/systemctl/ufw.service/disable", Web, 204},
      {"GET", "/api/management/server/{id}/systemctl/ufw.service/logs", Web, 200},
      {"GET", "/api/management/global-firewall", Web, 200},
      {"PUT", "/api/management/global-firewall", Web, 202, "{}"},
      {"PUT", "/api/management/server/all/package/update", Web, 202},
      {"GET", "/api/streaming/server/{id}/systemctl/ufw.service/logs", Web, 200, "", true},
      {"GET", "/api/streaming/pavilo/login", Web, 200, "", true},
      {"GET", "/api/analytics/{id}/cpu", Web, 200},
      {"GET", "/api/analytics/{id}/memory", Web, 200},
      {"GET", "/api/analytics/{id}/disk", Web, 200},
      {"GET", "/api/analytics/{id}/block-device", Web, 200},
      {"GET", "/api/analytics/{id}/cpu/alerts", Web, 200},
      {"GET", "/api/analytics/{id}/memory/alerts", Web, 200},
      {"GET", "/api/analytics/{id}/disk/alerts", Web, 200},
      {"GET", "/api/analytics/{id}/block-device/alerts", Web, 200},
      {"GET", "/api/relay/client", Web, 200},
      {"GET", "/api/relay/client/available", Web, 200},
      {"GET", "/api/settings/registrationkey", Web, 200},
      {"GET", "/api/management/enrollment", Web, 200},
      {"GET", "/api/management/server?tag=env%3Dprod", Web, 200},
      {"GET", "/api/management/server/{id}/tags", Web, 200},
      {"PUT", "/api/management/server/{id}/tags", Web, 200, R"({"set":[{"key":"env","value":"prod"}]})"},
      {"GET", "/api/management/tags", Web, 200},
      {"PUT", "/api/management/tags", Web, 400, R"({"machineIds":[]})"},
      {"GET", "/api/management/groups", Web, 200},
      {"POST", "/api/management/groups", Web, 400, R"({"name":""})"},
      {"GET", "/api/management/groups/1", Web, 404},
      {"PUT", "/api/management/groups/1", Web, 404, R"({"name":"g"})"},
      {"DELETE", "/api/management/groups/1", Web, 404},
      {"GET", "/api/management/groups/1/servers", Web, 404},
      {"GET", "/api/management/groups/1/window", Web, 404},
      {"PUT", "/api/management/groups/1/window", Web, 404,
       R"({"timeZone":"UTC","days":["mon"],"startMinute":0,"endMinute":60})"},
      {"DELETE", "/api/management/groups/1/window", Web, 404},
      {"GET", "/api/management/rollouts", Web, 200},
      {"POST", "/api/management/rollouts", Web, 400, R"({"groupId":1})"},
      {"GET", "/api/management/rollouts/1", Web, 404},
      {"PUT", "/api/management/rollouts/1/pause", Web, 404},
      {"PUT", "/api/management/rollouts/1/resume", Web, 404},
      {"PUT", "/api/management/rollouts/1/cancel", Web, 404},
      {"GET", "/api/management/me", Web, 200},
      {"GET", "/api/management/audit", Web, 200},
      {"GET", "/api/management/pavilo/apps", Web, 200},
      {"DELETE", "/api/management/pavilo/apps/{app}", Web, 204},
      {"PUT", "/api/relay/config/change", Oidc, 202, R"({"relayServerId":9})"},
      {"POST", "/api/pavilo/login", None, 400, R"({"token":"app","deviceName":"phone"})"},
      {"GET", "/api/pavilo/server/{id}/statistics", App, 200},
      {"GET", "/api/pavilo/server/{id}/cpu", App, 200},
      {"GET", "/api/pavilo/server/{id}/storage", App, 200},
      {"GET", "/api/pavilo/server/{id}/network", App, 200},
      {"PUT", "/api/pavilo/server/{id}/packages/update", App, 202},
      {"PUT", "/api/pavilo/server/{id}/packages/install", App, 202, R"(["htop"])"},
      {"PUT", "/api/pavilo/server/{id}/packages/remove", App, 202, R"(["htop"])"},
      {"GET", "/api/server/{id}/firewall", Agent, 200},
      {"GET", "/api/server/{id}/wireguard", Agent, 404},  // no relay client
      {"POST", "/api/server/enroll", Registration, 400, "{"},
      {"GET", "/servers/overview", None, 200},
      {"GET", "/docs/api", None, 200},
      {"GET", "/docs/api/openapi.yaml", None, 200},
  };

  for (const Route& route : routes) {
    // A package transaction that a route started ends first: the next one would be refused (409)
    // while it runs.
    ASSERT_TRUE(Eventually(
        [&] { return Scalar("select status from servers where machine_id = '" + agent.machine_id + "'") == "0"; }));
    std::string path = route.path;
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, agent.machine_id);
    if (auto at = path.find("{app}"); at != std::string::npos) path.replace(at, 5, revoked_app);
    // The operators' routes that change something, and the pairing dialog, which stores a code.
    // An account that may only read changes nothing, opens no pairing code and is not given the
    // registration key, which lets machines into the fleet.
    const bool refuses_readers =
        (route.access == Web && (route.method != "GET" || route.path == "/api/streaming/pavilo/login" ||
                                 route.path == "/api/settings/registrationkey")) ||
        (route.access == Oidc && route.method != "GET");
    const std::vector<Caller> accepted = Accepted(route.access);
    // The caller's place among the accepted ones; accepted.size() for a caller refused.
    auto accepted_at = [&](Caller caller) {
      return std::find(accepted.begin(), accepted.end(), caller) - accepted.begin();
    };

    // Refusals first: none of them may reach the handler and change what the authorised call finds.
    for (const CallerCase& c : kCallers) {
      if (route.access == None || accepted_at(c.caller) < std::ssize(accepted)) continue;
      SCOPED_TRACE(route.method + " " + route.path + " with " + c.name);
      auto answer = Call(route.method, path, Authorization(c.caller, agent), route.body);
      EXPECT_EQ(answer.status, 401);
      EXPECT_EQ(answer.body, Refusal(route.access, c.caller));
      if (!answer.body.empty()) {
        EXPECT_EQ(answer.content_type, test::kTextContent);
      }
    }

    // Then the callers let in: the route's own credential gets the route's answer; a further one
    // (a paired app token on an operator route) gets past the check. An open route answers anyone.
    for (const CallerCase& c : kCallers) {
      const auto at = accepted_at(c.caller);
      if (route.access != None && at == std::ssize(accepted)) continue;
      SCOPED_TRACE(route.method + " " + route.path + " with " + c.name);
      const std::string authorization = Authorization(c.caller, agent);
      int status = 0;
      if (route.stream) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
        test::EventStreamClient stream(server_->Url(path), headers);
        status = stream.Status();
        stream.Close();
      } else {
        auto answer = Call(route.method, path, authorization, route.body);
        status = answer.status;
        if (c.caller == Caller::ReaderToken && refuses_readers) {
          EXPECT_EQ(answer.body, "{\"message\":\"This account may only read\"}\n");
        }
      }
      if (c.caller == Caller::ReaderToken && refuses_readers) {
        EXPECT_EQ(status, 403);
      } else if (route.access == None || at == 0 || c.caller == Caller::ReaderToken) {
        EXPECT_EQ(status, route.authorised);
      } else {
        EXPECT_NE(status, 401);
        EXPECT_NE(status, 403);
      }
    }
  }
}

}  // namespace
}  // namespace orlane
