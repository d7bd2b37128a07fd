// The secrets of the real program at log level debug, through one scenario that puts each of
// them to work: QR pairing, enrolments and their refusals, the refreshes, package work with its
// mail and push messages, the relay VPN, and refused calls. No secret may show up in a log line,
// in an API answer or in an error body, except in the one answer whose job is to hand it to its
// owner (the registration key to a signed-in operator, the relay client's keys to its agent).

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/api_server_test.h"
#include "support/event_stream_client.h"
#include "support/simulated_fleet.h"
#include "util/base64.h"
#include "util/json.h"

namespace orlane {
namespace {

using test::Contains;
using test::EnrolmentBody;
using testing::SimulatedAgent;
using testing::SimulatedFleet;

constexpr const char* kAppToken = "audit-app-token-7c1d-0123456789abcdef";
constexpr const char* kRefusedToken = "audit-guessed-token-5e2a";
constexpr const char* kFormEncodedClientSecret = "orlane%3A+secret+%26+more";
constexpr const char* kNtfyPassword = "ntfy: audit secret";

class SecretsAuditE2E : public test::MailingApiServerTest {
 protected:
  struct Answer {
    std::string call;
    std::string body;
  };

  // Calls the API and keeps the answer for the audit.
  test::SimpleResponse Api(const std::string& method, const std::string& path, const std::string& authorization,
                           const std::string& body = {}) {
    auto answer = Call(method, path, authorization, body);
    answers_.push_back({method + " " + path, answer.body});
    return answer;
  }

  // A pairing from the operator's stream to the app's activation with `appToken`; returns the
  // activation's status.
  int Pair(const std::string& app_token) {
    test::EventStreamClient stream(server_->Url("/api/streaming/pavilo/login"), {{"Authorization", Bearer()}});
    auto address = stream.NextEvent();
    EXPECT_TRUE(address && Contains(*address, "?token=")) << address.value_or("(no event)");
    if (!address) return 0;
    answers_.push_back({"GET /api/streaming/pavilo/login", *address});
    const std::string pairing_token = address->substr(address->find("?token=") + 7);
    auto activated = Api("POST", "/api/pavilo/login?token=" + pairing_token, "",
                         R"({"token":")" + app_token + R"(","deviceName":"Pixel"})");
    if (activated.status == 204) {
      EXPECT_EQ(stream.NextEvent(), std::optional<std::string>("Pixel"));
    }
    stream.Close();
    return activated.status;
  }

  // A line from the middle of the push service account's private key.
  std::string PushKeyLine() {
    std::ifstream file(server_->Push()->CredentialsFile());
    auto document = util::ParseJsonText(std::string(std::istreambuf_iterator<char>(file), {}));
    EXPECT_TRUE(document);
    if (!document) return "no credentials";
    std::istringstream pem(std::string(document->as_object().at("private_key").as_string()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(pem, line);) lines.push_back(line);
    return lines.at(lines.size() / 2);
  }

  // How many log lines so far hold `text`.
  int LogCount(const std::string& text) {
    int count = 0;
    for (const std::string& line : server_->Logs()) count += Contains(line, text);
    return count;
  }

  std::vector<Answer> answers_;
};

TEST_F(SecretsAuditE2E, NoSecretReachesALogLineOrAnAnswer) {
  Start({{"LOG_LEVEL", "debug"}, {"NTFY_USER", "ntfy-user"}, {"NTFY_PASSWORD", kNtfyPassword}, {"NTFY_TOPIC", "ops"}});
  SimulatedFleet fleet(FleetOptions(3, {"--address", "127.69.0.1"}));
  const SimulatedAgent& first = fleet.Agent(0);
  const SimulatedAgent& second = fleet.Agent(1);
  const SimulatedAgent& third = fleet.Agent(2);
  const std::string key = std::string("Bearer ") + test::kRegistrationKey;
  const std::string app = std::string("Bearer ") + kAppToken;
  const std::string first_path = "/api/management/server/" + first.machine_id;
  const std::string second_path = "/api/management/server/" + second.machine_id;

  // Pairing, then the same device once more (refused: its token is stored already).
  ASSERT_EQ(Pair(kAppToken), 204);
  EXPECT_EQ(Pair(kAppToken), 400);

  // Enrolments: refused ones first, then both agents; each is refreshed and updated at once.
  EXPECT_EQ(Api("POST", "/api/server/enroll", "Bearer " + std::string(kRefusedToken), EnrolmentBody(first)).status,
            401);
  ASSERT_EQ(Api("POST", "/api/server/enroll", key, EnrolmentBody(first)).status, 204);
  const std::string port = std::to_string(second.endpoint.port);
  EXPECT_EQ(Api("POST", "/api/server/enroll", key,
                EnrolmentBody(second.machine_id, second.endpoint.host, port, first.endpoint.token))
                .status,
            500);
  EXPECT_EQ(Api("POST", "/api/server/enroll", key,
                EnrolmentBody(first.machine_id, second.endpoint.host, port, second.endpoint.token))
                .status,
            500);
  ASSERT_EQ(Api("POST", "/api/server/enroll", key, EnrolmentBody(second)).status, 204);

  // The relay VPN: an assignment, a change notification, the agent's configuration and the
  // operators' lists (the relay service fails at the end).
  const std::string config_path = "/api/management/server/1/client/1/config";
  EXPECT_EQ(Api("PUT", first_path + "/relay", Bearer(), R"({"relayServerId":1,"relayClientId":1})").status, 204);
  EXPECT_TRUE(Contains(Api("GET", first_path, Bearer()).body, "\"publicKey\":\"pub-1-1\""))
      << "details show the client";
  EXPECT_EQ(Api("PUT", "/api/relay/config/change", Bearer(), R"({"relayServerId":1})").status, 202);
  auto wireguard = Api("GET", "/api/server/" + first.machine_id + "/wireguard", "Bearer " + first.endpoint.token);
  EXPECT_EQ(wireguard.status, 200);
  EXPECT_TRUE(Contains(wireguard.body, "priv-1-1")) << "the agent receives its key: " << wireguard.body;
  EXPECT_TRUE(Eventually([&] {
    auto requests = relay_.Requests();
    return std::count(requests.begin(), requests.end(), config_path) == 3;
  })) << "both pushes to the agent and the agent's own call fetched the configuration";
  for (const char* path : {"/api/relay/client", "/api/relay/client/available"}) {
    EXPECT_EQ(Api("GET", path, Bearer()).status, 200) << path;
  }

  // Package work: the enrolments' pushes reached the app; then the push service refuses the
  // app's token. The second machine, now without automatic updates, refreshes its packages; the
  // first installs and updates.
  EXPECT_EQ(server_->Push()->WaitForMessages(2).size(), 2u);
  server_->Push()->SetState({kAppToken});
  EXPECT_EQ(Api("DELETE", second_path + "/auto-update", Bearer()).status, 204);
  EXPECT_EQ(Api("PUT", second_path + "/package/transaction", Bearer(), "{}").status, 202);
  EXPECT_TRUE(server_->WaitForLog("msg=\"Refreshing server packages\" server=" + second.hostname));
  EXPECT_EQ(Api("PUT", first_path + "/package/transaction", Bearer(), R"({"update":true,"install":["htop"]})").status,
            202);
  EXPECT_TRUE(Eventually([&] { return LogCount("msg=\"Updated packages\" server=" + first.hostname) == 2; }));
  // The app's update, the only work on the machine by now: wait until its output is stored.
  const std::string log_entries = "select count(*) from log_entries where server_id = '" + first.machine_id + "'";
  const std::string before = Scalar(log_entries);
  EXPECT_EQ(Api("PUT", "/api/pavilo/server/" + first.machine_id + "/packages/update", app).status, 202);
  EXPECT_TRUE(Eventually([&] {
    return Scalar(log_entries) != before &&
           Scalar("select status from servers where machine_id = '" + first.machine_id + "'") == "0";
  }));

  // A machine added without enrolment still has its updates pending: its refresh mails them
  // through the signed-in mail session.
  ASSERT_TRUE(RefreshAtStartEnded());
  InsertAgent(third);
  EXPECT_EQ(Api("PUT", "/api/management/server/" + third.machine_id + "/package/transaction", Bearer(), "{}").status,
            202);
  EXPECT_TRUE(Eventually([&] { return !mail_.Mails().empty(); })) << "the pending updates mail went out";

  // Reads of every kind, with the right and with wrong credentials.
  for (const std::string& path : {first_path, second_path, std::string("/api/management/server"), first_path + "/log",
                                  first_path + "/firewall", "/api/analytics/" + first.machine_id + "/cpu"}) {
    EXPECT_EQ(Api("GET", path, Bearer()).status, 200) << path;
    EXPECT_EQ(Api("GET", path, app).status, 200) << path;
    EXPECT_EQ(Api("GET", path, "Bearer " + std::string(kRefusedToken)).status, 401) << path;
  }
  for (const char* part : {"statistics", "cpu", "storage", "network"}) {
    Api("GET", "/api/pavilo/server/" + first.machine_id + "/" + part, app);
  }
  EXPECT_EQ(Api("GET", "/api/server/" + first.machine_id + "/firewall", "Bearer " + first.endpoint.token).status, 200);
  EXPECT_EQ(Api("GET", "/api/server/" + first.machine_id + "/firewall", "Bearer " + second.endpoint.token).status, 401);
  auto registration_key = Api("GET", "/api/settings/registrationkey", Bearer());
  EXPECT_TRUE(Contains(registration_key.body, test::kRegistrationKey)) << "operators are handed the key";

  relay_.SetState(R"({"servers":[{"id":1,"clients":[]}],"failures":{"/api/management/server/1/client":500}})");
  EXPECT_EQ(Api("GET", "/api/relay/client", Bearer()).status, 500);
  EXPECT_TRUE(server_->WaitForLog("level=DEBUG")) << "the log holds debug records";

  const std::map<std::string, std::string> secrets = {
      {"first communication token", first.endpoint.token},
      {"second communication token", second.endpoint.token},
      {"third communication token", third.endpoint.token},
      {"app token", kAppToken},
      {"refused bearer token", kRefusedToken},
      {"operator's access token", OidcToken()},
      {"registration key", test::kRegistrationKey},
      {"client secret", test::TestIdentityProvider::kServerClientSecret},
      {"client secret, form-encoded", kFormEncodedClientSecret},
      {"client credentials",
       util::Base64Encode(std::string(test::TestIdentityProvider::kServerClientId) + ":" + kFormEncodedClientSecret)},
      {"relay access token", test::RelayFake::kToken},
      {"relay client private key", "priv-1-1"},
      {"relay client pre-shared key", "psk-1-1"},
      {"mail password", test::SmtpSink::kPassword},
      {"ntfy password", kNtfyPassword},
      {"push service account key", PushKeyLine()},
      {"push access token", "ya29.fake-"},
  };
  // The answers whose job is to hand a secret to its owner.
  const std::set<std::pair<std::string, std::string>> handed_over = {
      {"GET /api/settings/registrationkey", "registration key"},
      {"GET /api/server/" + first.machine_id + "/wireguard", "relay client private key"},
      {"GET /api/server/" + first.machine_id + "/wireguard", "relay client pre-shared key"},
  };
  const std::vector<std::string> logs = server_->Logs();
  for (const auto& [name, secret] : secrets) {
    SCOPED_TRACE(name);
    for (const std::string& line : logs) EXPECT_FALSE(Contains(line, secret)) << line;
    for (const Answer& answer : answers_) {
      if (handed_over.contains({answer.call, name})) continue;
      EXPECT_FALSE(Contains(answer.body, secret)) << answer.call << ": " << answer.body;
    }
  }
}

}  // namespace
}  // namespace orlane
