// The whole route index against the real program: every method and path with the access
// check in front of it, and what a request without credentials, one with the wrong kind of
// credentials and an authorised one each get. One row per route.

#include <gtest/gtest.h>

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

struct Route {
  std::string method;
  std::string path;  // "{id}" stands for the simulated agent's machine id
  Access access;
  int authorised;  // the status of an authorised request
  std::string body = "";
  bool stream = false;  // a Server-Sent Events stream: its head is all that is read
};

class RouteIndexE2E : public test::ApiServerTest {
 protected:
  // Credentials that are valid, but of a kind the route does not take, or simply wrong.
  std::string WrongCredential(Access access) {
    switch (access) {
      case Access::Web: return "Bearer not-a-token";
      case Access::Oidc: return "Bearer " + std::string(kAppToken);
      case Access::App: return Bearer();
      case Access::Agent: return "Bearer token-m-other";
      case Access::Registration: return "Bearer not-the-key";
      case Access::None: return "Bearer not-a-token";
    }
    return {};
  }
  std::string Credential(Access access, const testing::SimulatedAgent& agent) {
    switch (access) {
      case Access::Web:
      case Access::Oidc: return Bearer();
      case Access::App: return "Bearer " + std::string(kAppToken);
      case Access::Agent: return "Bearer " + agent.endpoint.token;
      case Access::Registration: return "Bearer " + std::string(test::kRegistrationKey);
      case Access::None: return "";
    }
    return {};
  }
  // The refusal of a request without credentials, and of one with wrong credentials.
  static std::string MissingAnswer(Access access) {
    return access == Access::Web || access == Access::Oidc ? "missing or malformed token\n" : "";
  }
  static std::string WrongAnswer(Access access) {
    return access == Access::Web || access == Access::Oidc ? "unauthorized\n" : "";
  }

  static constexpr const char* kAppToken = "paired-app-token";
};

TEST_F(RouteIndexE2E, EveryRouteChecksItsCallerFirst) {
  testing::SimulatedFleet fleet(FleetOptions(1));
  const testing::SimulatedAgent& agent = fleet.Agent(0);
  InsertAgent(agent);
  InsertServer("m-other", "other");
  InsertServer("m-delete", "doomed");
  db_.Exec(std::string("insert into pavilo_token (token, device_name) values ('") + kAppToken + "', 'Pixel')");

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
      {"PUT", "/api/relay/config/change", Oidc, 202, R"({"relayServerId":9})"},
      {"POST", "/api/pavilo/login", None, 400, R"({"token":"app","deviceName":"phone"})"},
      {"GET", "/api/pavilo/server/{id}/statistics", App, 500},  // no measurement yet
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
  };

  for (const Route& route : routes) {
    std::string path = route.path;
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, agent.machine_id);
    SCOPED_TRACE(route.method + " " + route.path);

    auto missing = Call(route.method, path, "", route.body);
    auto wrong = Call(route.method, path, WrongCredential(route.access), route.body);
    if (route.access == None) {
      EXPECT_EQ(missing.status, route.authorised);
      EXPECT_EQ(wrong.status, route.authorised);
    } else {
      EXPECT_EQ(missing.status, 401);
      EXPECT_EQ(missing.body, MissingAnswer(route.access));
      EXPECT_EQ(wrong.status, 401);
      EXPECT_EQ(wrong.body, WrongAnswer(route.access));
    }

    const std::string credential = Credential(route.access, agent);
    if (route.stream) {
      test::EventStreamClient stream(server_->Url(path), {{"Authorization", credential}});
      EXPECT_EQ(stream.Status(), route.authorised);
      stream.Close();
      continue;
    }
    EXPECT_EQ(Call(route.method, path, credential, route.body).status, route.authorised);
  }
}

}  // namespace
}  // namespace orlane
