#pragma once
// The fixture of the end-to-end API tests: the real orlane-server program against a fresh
// database, the development identity provider and the relay service fake, with helpers to call
// the API, to put rows in place and to read them back.
//
//   class PackagesE2E : public test::ApiServerTest {};
//   TEST_F(PackagesE2E, Lists) {
//     testing::SimulatedFleet fleet(test::ApiServerTest::FleetOptions(1));
//     InsertAgent(fleet.Agent(0));
//     auto r = Call("GET", "/api/management/server/" + fleet.Agent(0).machine_id + "/systemctl", Bearer());
//   }

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/server_process.h"
#include "support/simulated_fleet.h"
#include "support/test_database.h"
#include "support/test_peers.h"
#include "support/time_limits.h"

namespace orlane::test {

inline constexpr const char* kRegistrationKey = "e2e-registration-key";
inline constexpr const char* kTextContent = "text/plain; charset=utf-8";
inline constexpr const char* kJsonContent = "application/json";

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The environment of orlane-server against these peers (development mode, no ntfy).
std::map<std::string, std::string> ServerEnvironment(const testing::TestDatabase& db, const TestIdentityProvider& idp,
                                                     const RelayFake& relay);

// A managed server row with an operating system, as enrolment and one refresh leave it. An empty
// host stands for "<machine id>.invalid", an empty token for "token-<machine id>".
void InsertServerRow(const testing::TestDatabase& db, const std::string& machine_id, const std::string& hostname,
                     const std::string& host = "", int port = 0, const std::string& token = "",
                     std::optional<int> relay_server = std::nullopt, std::optional<int> relay_client = std::nullopt,
                     bool online = false);

// The body of an enrolment request.
std::string EnrolmentBody(const std::string& machine_id, const std::string& host, const std::string& port,
                          const std::string& token);
std::string EnrolmentBody(const testing::SimulatedAgent& agent);

class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // quillet-sim options for `agents` agents on free ports of their own loopback addresses, with
  // fast package transactions and reboots; `extra` is appended.
  static std::vector<std::string> FleetOptions(int agents, std::vector<std::string> extra = {});

  SimpleResponse Call(const std::string& method, const std::string& path, const std::string& authorization,
                      const std::string& body = {});

  // A fresh active OpenID Connect access token, fetched once per test.
  const std::string& OidcToken();
  std::string Bearer() { return "Bearer " + OidcToken(); }

  // InsertServerRow on this test's database.
  void InsertServer(const std::string& machine_id, const std::string& hostname, const std::string& host = "",
                    int port = 0, const std::string& token = "", std::optional<int> relay_server = std::nullopt,
                    std::optional<int> relay_client = std::nullopt, bool online = false) {
    InsertServerRow(db_, machine_id, hostname, host, port, token, relay_server, relay_client, online);
  }
  // The row of a simulated agent, online.
  void InsertAgent(const testing::SimulatedAgent& agent, std::optional<int> relay_server = std::nullopt,
                   std::optional<int> relay_client = std::nullopt);

  // Waits until the server's refresh at start has ended (its package run recorded its period and
  // no job lock is held: the one advisory lock left is the server's instance lock), so that rows
  // put in place afterwards are not read by it.
  bool RefreshAtStartEnded() {
    return Eventually([&] {
      return Scalar("select count(*) from job_claims where job = 'refresh-packages'") == "1" &&
             Scalar(
                 "select count(*) from pg_locks where locktype = 'advisory' and database = "
                 "(select oid from pg_database where datname = current_database())") == "1";
    });
  }

  // The first column of the first row of a query, or "" for none / null.
  std::string Scalar(const std::string& sql) { return db_.Scalar(sql); }

  // No log line of the server holds `secret`.
  void ExpectNotLogged(const std::string& secret);

  // Waits until `done` holds; the server works on detached tasks.
  template <class Condition>
  bool Eventually(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return WaitUntil(std::move(done), limit, std::chrono::milliseconds(20));
  }

  testing::TestDatabase db_;
  TestIdentityProvider idp_;
  RelayFake relay_;
  std::unique_ptr<ServerProcess> server_;
  std::string oidc_token_;
};

// The same with the SMTP sink as the server's mail server; the identity provider's and the sink's
// development CAs are trusted through one bundle.
class MailingApiServerTest : public ApiServerTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // (Re)starts the server on this test's database; `overrides` replace settings.
  void Start(const std::map<std::string, std::string>& overrides);

  SmtpSink mail_;
  std::string ca_bundle_;
};

}  // namespace orlane::test
