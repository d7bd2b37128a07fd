/*
 * Starts a server process wired to the test's own database, identity provider and relay fake, and
 * gives tests the means to use it. The settings are gathered in a map, the process is started from
 * it, and setup ends only when the server's first refresh is over. After that, tests write rows
 * straight into the database and call the API over HTTP. The mailing variant adds mail settings
 * and a joint certificate file, and can restart the server on the same database with changed
 * settings.
 */
#include "support/api_server_test.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace orlane::test {

// The map holds plain text, so the database and the peers must stay alive for as long as a server
// uses it. NTFY_SERVER is empty, which the notification sender treats as no server.
std::map<std::string, std::string> ServerEnvironment(const testing::TestDatabase& db, const TestIdentityProvider& idp,
                                                     const RelayFake& relay) {
  return {
      {"DATABASE_URL", db.ConnectionString()},
      {"OIDC_DOMAIN", idp.Domain()},
      {"OIDC_SERVER_CLIENT_ID", TestIdentityProvider::kServerClientId},
      {"OIDC_SERVER_CLIENT_SECRET", TestIdentityProvider::kServerClientSecret},
      {"OIDC_OPERATOR_CLAIM", TestIdentityProvider::kOperatorClaim},
      {"OIDC_OPERATOR_VALUES", TestIdentityProvider::kOperatorValue},
      {"SSL_CERT_FILE", idp.CaFile()},
      {"RELAY_VPN_SERVER", relay.Url()},
      {"RELAY_VPN_SERVER_ACCESS_TOKEN", RelayFake::kToken},
      {"REGISTRATION_KEY", kRegistrationKey},
      {"ENV", "dev"},
      {"NTFY_SERVER", ""},
  };
}

void InsertServerRow(const testing::TestDatabase& db, const std::string& machine_id, const std::string& hostname,
                     const std::string& host, int port, const std::string& token, std::optional<int> relay_server,
                     std::optional<int> relay_client, bool online) {
  auto text = [](const std::string& s) { return "'" + s + "'"; };
  // An absent id becomes the bare SQL word null, while 7 becomes 7.
  auto id = [](std::optional<int> v) { return v ? std::to_string(*v) : std::string("null"); };
  // The values must follow the order of the column list. For machine id m1 with no host and no
  // token, the row gets 'm1.invalid' and 'token-m1'. The top-level domain .invalid is reserved and
  // does not resolve, so such a row leads to no real host.
  db.Exec(
      "insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, "
      "hostname, ram, uptime, status, last_reported, firewall_enabled, sync_firewall, cost, billing_period, "
      "relay_server_id, relay_client_id, server_name, is_online, auto_update) values (" +
      text(machine_id) + ", 'sim', " + text(host.empty() ? machine_id + ".invalid" : host) + ", " +
      std::to_string(port) + ", " + text(token.empty() ? "token-" + machine_id : token) + ", " + text(hostname) +
      ", 1024, 60, 0, 0, false, false, 1.5, 1, " + id(relay_server) + ", " + id(relay_client) + ", 'name', " +
      (online ? "true" : "false") + ", false)");
  db.Exec("insert into operating_systems (version, name, server_id) values ('12', 'Debian', " + text(machine_id) + ")");
}

// The port is text placed without quotes: 8443 becomes a JSON number, and a test can just as well
// send another JSON value, such as null.
std::string EnrolmentBody(const std::string& machine_id, const std::string& host, const std::string& port,
                          const std::string& token) {
  return "{\"machineId\":\"" + machine_id + "\",\"hoster\":\"sim\",\"communicationToken\":\"" + token +
         "\",\"quilletHost\":\"" + host + "\",\"quilletPort\":" + port + "}";
}

std::string EnrolmentBody(const testing::SimulatedAgent& agent) {
  return EnrolmentBody(agent.machine_id, agent.endpoint.host, std::to_string(agent.endpoint.port),
                       agent.endpoint.token);
}

void ApiServerTest::SetUp() {
  // server_ is declared after the database and the peers, so it is destroyed before them.
  server_ = std::make_unique<ServerProcess>(ServerEnvironment(db_, idp_, relay_));
  // Rows a test puts in place must not be caught by the refresh at start: it would hold
  // connections to the test's agents that the test does not expect.
  ASSERT_TRUE(RefreshAtStartEnded()) << "the refresh at start did not end";
}

std::vector<std::string> ApiServerTest::FleetOptions(int agents, std::vector<std::string> extra) {
  // With port 0 the real port is known only once the fleet runs; take it from the agent's
  // endpoint, as InsertAgent does.
  std::vector<std::string> options{
      "--agents", std::to_string(agents), "--port", "0", "--address", "127.61.0.1", "--step-delay",
      "1",        "--reboot-time",        "100"};
  options.insert(options.end(), extra.begin(), extra.end());
  return options;
}

// The authorization is the whole header value, so pass Bearer() and not OidcToken(). An empty one
// sends no such header at all, for requests without credentials.
SimpleResponse ApiServerTest::Call(const std::string& method, const std::string& path, const std::string& authorization,
                                   const std::string& body) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
  return SendHttp(method, server_->Url(path), headers, body);
}

const std::string& ApiServerTest::OidcToken() {
  // Empty means not fetched yet. GoogleTest makes a new fixture object for each test, so no token
  // carries over.
  if (oidc_token_.empty()) oidc_token_ = idp_.AccessToken();
  return oidc_token_;
}

void ApiServerTest::InsertAgent(const testing::SimulatedAgent& agent, std::optional<int> relay_server,
                                std::optional<int> relay_client) {
  InsertServer(agent.machine_id, agent.hostname, agent.endpoint.host, agent.endpoint.port, agent.endpoint.token,
               relay_server, relay_client, true);
}

void ApiServerTest::ExpectNotLogged(const std::string& secret) {
  // EXPECT goes on after a failure, so each line that holds the secret is reported. An empty
  // secret would match any line.
  for (const std::string& line : server_->Logs()) EXPECT_FALSE(Contains(line, secret)) << line;
}

// Does not call the base SetUp, which would start a server before the certificate bundle exists.
void MailingApiServerTest::SetUp() {
  char path[] = "/tmp/orlane-e2e-ca-XXXXXX";
  // mkstemp writes the final name into the array, which is why path is not a string constant. Only
  // the name is needed, so the descriptor is closed at once.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ca_bundle_ = path;
  std::ofstream bundle(ca_bundle_);
  // The line feed keeps the last line of one certificate file apart from the first line of the
  // next when a file does not end in one.
  for (const std::string& file : {idp_.CaFile(), mail_.CaFile()}) bundle << std::ifstream(file).rdbuf() << "\n";
  // Flushes the bundle to disk before the server is started with it.
  bundle.close();
  Start({});
  ASSERT_TRUE(RefreshAtStartEnded()) << "the refresh at start did not end";
}

void MailingApiServerTest::TearDown() {
  // Stops the server before its certificate file is removed. GoogleTest calls TearDown after a
  // failed SetUp too, when server_ may still be null.
  server_.reset();
  std::filesystem::remove(ca_bundle_);
}

void MailingApiServerTest::Start(const std::map<std::string, std::string>& overrides) {
  // The old server must be gone first: the assignment below alone would start the new one while
  // the old one still ran on the same database.
  server_.reset();
  auto env = ServerEnvironment(db_, idp_, relay_);
  // merge keeps entries that are already there, so the base settings win over the mail ones. The
  // assignments after it do replace, and the overrides come last, so they win over everything.
  // Start does not wait for the refresh at start; SetUp does that itself.
  env.merge(mail_.Environment());
  env["SSL_CERT_FILE"] = ca_bundle_;
  for (const auto& [name, value] : overrides) env[name] = value;
  server_ = std::make_unique<ServerProcess>(env);
}

}  // namespace orlane::test
