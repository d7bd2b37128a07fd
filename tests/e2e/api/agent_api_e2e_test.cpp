// The agent API and the fleet data flow of the real orlane-server program: enrolment against
// simulated agents, the configuration an enrolled agent fetches with its token, the refresh at
// start (offline marks, alerts of hot machines pushed to the app) and the update mail over
// STARTTLS.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/api_server_test.h"
#include "support/simulated_fleet.h"
#include "support/stalling_peers.h"
#include "util/json.h"

namespace orlane {
namespace {

using test::Contains;
using test::EnrolmentBody;
using testing::SimulatedAgent;
using testing::SimulatedFleet;

// Makes an SQL literal without doubling quotes inside the text, so the text must hold no
// apostrophe. The callers here pass machine ids.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Lets a test drive the server as an agent would and then look at the result from outside: Enrol
// sends the request, Count reads the database and PushesOfType reads what the push fake received.
// The tests compare these views with each other and with the server's log.
class AgentApiE2E : public test::MailingApiServerTest {
 protected:
  static std::string Key() { return std::string("Bearer ") + test::kRegistrationKey; }
  // The valid key is the default, so a test names the authorization only when it wants a refusal.
  test::SimpleResponse Enrol(const std::string& body, const std::string& authorization = Key()) {
    return Call("POST", "/api/server/enroll", authorization, body);
  }
  // std::stoi throws on text that is no number, so the query must yield one integer; count(*) does
  // so even for an empty table.
  int Count(const std::string& sql) { return std::stoi(Scalar(sql)); }

  // A paired app, so that push notifications have a receiver.
  void PairApp() { db_.Exec("insert into pavilo_token (token, device_name) values ('app-token', 'Pixel 8')"); }
  // Filters by the "type" entry of the data. A message without that entry counts as type "", since
  // operator[] adds an empty value.
  std::vector<test::PushFake::Received> PushesOfType(const std::string& type) {
    std::vector<test::PushFake::Received> found;
    for (auto& message : server_->Push()->Messages()) {
      if (message.data["type"] == type) found.push_back(std::move(message));
    }
    return found;
  }
};

// Follows one enrolment through its effects: the stored row, the first data point, the inventory
// tables, the update and its push. The agent refuses V3, so the refresh also has to fall back to
// V2 before anything can be stored.
TEST_F(AgentApiE2E, EnrolmentStoresTheMachineRefreshesItAndRunsItsFirstUpdate) {
  // An agent that answers the system information request only under V2.
  SimulatedFleet fleet(FleetOptions(1, {"--address", "127.67.0.1", "--fault", "refuse-v3=all"}));
  const SimulatedAgent& agent = fleet.Agent(0);
  PairApp();

  // The app is paired before this request, because the push is sent while the request runs and
  // needs a receiver by then.
  auto answer = Enrol(EnrolmentBody(agent));
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(answer.body, "");

  const std::string id = Quoted(agent.machine_id);
  // Compares thirteen columns as one string, with booleans as t or f. concat_ws drops a null
  // together with its separator, so a null column shortens the text and fails the test; the final
  // "/" shows that server_name is empty and not null.
  EXPECT_EQ(Scalar("select concat_ws('/', hostname, hoster, communication_host, communication_port, "
                   "communication_token, is_online, auto_update, status, firewall_enabled, sync_firewall, cost, "
                   "billing_period, server_name) from servers where machine_id = " +
                   id),
            agent.hostname + "/sim/" + agent.endpoint.host + "/" + std::to_string(agent.endpoint.port) + "/" +
                agent.endpoint.token + "/t/t/0/f/f/0/0/");
  // One row although two requests were made: the refused V3 attempt leaves no data point behind.
  EXPECT_EQ(Count("select count(*) from data_point where server_id = " + id), 1);
  // The CPU readings are tied to the machine through their data point, hence the join.
  EXPECT_GT(Count("select count(*) from cpu_data_point c join data_point d on d.id = c.data_point_id "
                  "where d.server_id = " +
                  id),
            0);
  for (const char* table : {"operating_systems", "cpus", "interfaces", "partitions"}) {
    EXPECT_GT(Count(std::string("select count(*) from ") + table + " where server_id = " + id), 0) << table;
  }
  // Without stored packages the check for zero pending updates below would pass for a machine
  // whose list was not read at all.
  EXPECT_GT(Count("select count(*) from packages where server_id = " + id), 0);
  // The first automatic update ran before the answer: its output is in the transaction log,
  // nothing is pending any more, and the app heard that it is done.
  EXPECT_GT(Count("select count(*) from log_entries where server_id = " + id), 0);
  EXPECT_EQ(Count("select count(*) from packages where has_update and server_id = " + id), 0);
  auto done = PushesOfType("updateSuccess");
  ASSERT_EQ(done.size(), 1u);
  // The whole map is compared, so an additional or missing entry fails as well as a wrong value.
  EXPECT_EQ(done[0].data,
            (std::map<std::string, std::string>{{"type", "updateSuccess"},
                                                {"server", agent.hostname},
                                                {"serverId", agent.machine_id},
                                                {"title", "Auto update done"},
                                                {"message", "Auto updates finished for server " + agent.hostname}}));

  // V3 was refused, V2 answered.
  EXPECT_TRUE(server_->WaitForLog("msg=\"Sysinfo request failed\" server=new-enrolled-server status_code=400"));
  // The refresh logs under the fixed name new-enrolled-server, while the update after it logs the
  // machine's host name.
  EXPECT_TRUE(server_->WaitForLog("msg=\"Finished updating server information\" server=new-enrolled-server"));
  EXPECT_TRUE(server_->WaitForLog("msg=\"Updated packages\" server=" + agent.hostname));
  EXPECT_TRUE(mail_.Mails().empty()) << "a machine with automatic updates gets no mail";
  ExpectNotLogged(agent.endpoint.token);
}

// Enrols one machine as the baseline, then sends requests for a second one that each break a
// different rule. Afterwards the first machine's row and the table counts must be unchanged, both
// after the bad requests and after restarts with other registration keys.
TEST_F(AgentApiE2E, RefusedEnrolmentsLeaveTheFleetAsItWas) {
  SimulatedFleet fleet(FleetOptions(2, {"--address", "127.67.1.1"}));
  const SimulatedAgent& first = fleet.Agent(0);
  const SimulatedAgent& second = fleet.Agent(1);
  // The duplicate id case and the later counts of 1 depend on this machine being enrolled.
  ASSERT_EQ(Enrol(EnrolmentBody(first)).status, 204);
  // Kept as text because the same query runs before and after the refusals. It reads host, port
  // and token, the values that the duplicate request would replace with those of the second agent.
  const std::string first_row_sql =
      "select concat_ws(':', communication_host, communication_port, communication_token) "
      "from servers where machine_id = " +
      Quoted(first.machine_id);
  const std::string first_row = Scalar(first_row_sql);
  // Ports go into the body as text, which also lets a case send 70000, above the highest port
  // 65535.
  const std::string port = std::to_string(second.endpoint.port);

  struct Case {
    std::string name, authorization, body;
    int status;
    std::string answer;  // what the body starts with
  } cases[] = {
      {"no key", "", EnrolmentBody(second), 401, ""},
      {"bearer in lower case", std::string("bearer ") + test::kRegistrationKey, EnrolmentBody(second), 401, ""},
      {"empty key", "Bearer ", EnrolmentBody(second), 401, ""},
      {"port 70000", Key(), EnrolmentBody(second.machine_id, second.endpoint.host, "70000", second.endpoint.token), 400,
       "quilletPort"},
      {"not JSON", Key(), "{", 400, ""},
      {"no machine id", Key(), EnrolmentBody("", second.endpoint.host, port, second.endpoint.token), 400,
       "machineId must not be empty\n"},
      {"machine id of an enrolled machine", Key(),
       EnrolmentBody(first.machine_id, second.endpoint.host, port, second.endpoint.token), 500, "duplicate key value"},
      {"agent unreachable", Key(), EnrolmentBody(second.machine_id, "127.67.1.250", "9", second.endpoint.token), 500,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Enrol(c.body, c.authorization);
    EXPECT_EQ(answer.status, c.status);
    // Status 500 occurs with and without a body: the duplicate id explains itself, the unreachable
    // agent does not. The branch therefore goes by the case's name, and renaming that case means
    // changing this condition too.
    if (c.status == 401 || c.name == "agent unreachable") {
      EXPECT_EQ(answer.body, "");
    } else {
      EXPECT_EQ(answer.content_type, test::kTextContent);
      EXPECT_TRUE(answer.body.ends_with("\n")) << answer.body;
      // The expected text may stand anywhere in the body, so words around "duplicate key value" do
      // no harm. An empty expectation matches any body, which leaves the "not JSON" case with the
      // checks on content type and line end.
      EXPECT_TRUE(Contains(answer.body, c.answer)) << answer.body;
    }
    // Matters most for the duplicate id, where the refused request collides with the row that
    // holds this token.
    EXPECT_FALSE(Contains(answer.body, first.endpoint.token));
  }
  // The unreachable agent's answer has an empty body, so the log is where the cause and the
  // machine id can be found.
  EXPECT_TRUE(server_->WaitForLog("msg=\"Failed to refresh sysinfo for new server\" error="));
  EXPECT_TRUE(server_->WaitForLog("machineId=" + second.machine_id));
  EXPECT_EQ(Count("select count(*) from servers"), 1);
  EXPECT_EQ(Scalar(first_row_sql), first_row);
  EXPECT_EQ(Count("select count(*) from data_point"), 1) << "only the first machine's refresh is stored";

  // The key is compared whole: one set with a trailing blank is not matched by the key without
  // it (HTTP drops blanks at the end of a header, so none can be sent after it). Without a
  // registration key no enrolment is accepted, not even one that presents none.
  Start({{"REGISTRATION_KEY", std::string(test::kRegistrationKey) + " "}});
  EXPECT_EQ(Enrol(EnrolmentBody(second)).status, 401);
  Start({{"REGISTRATION_KEY", ""}});
  // Here the presented key and the configured key are both empty, so a plain comparison for
  // equality would let the request in.
  EXPECT_EQ(Enrol(EnrolmentBody(second), "Bearer ").status, 401);
  EXPECT_EQ(Enrol(EnrolmentBody(second)).status, 401);
  // The first machine is still there after two restarts, so the count also shows that they kept
  // the database.
  EXPECT_EQ(Count("select count(*) from servers"), 1);
  ExpectNotLogged(first.endpoint.token);
  ExpectNotLogged(second.endpoint.token);
}

// Checks two barriers in turn. First, malformed fields are refused before any connection is made,
// watched by a listening peer. Then a well-formed request is refused or accepted depending on
// QUILLET_ALLOWED_NETWORKS alone.
TEST_F(AgentApiE2E, AnEnrolmentReachesNoServiceThroughItsFieldsAndOnlyTheAllowedNetworks) {
  // A line-based internal service: no enrolment may even connect to it.
  test::SilentPeer service("127.67.3.1");
  SimulatedFleet fleet(FleetOptions(1, {"--address", "127.67.3.2"}));
  const SimulatedAgent& agent = fleet.Agent(0);
  const std::string port = std::to_string(agent.endpoint.port);
  // Two of the cases name the peer's real address or port, so a request that got past the field
  // checks could be noticed there.
  const std::string service_port = std::to_string(service.Port());
  // The doubled backslashes are C++ spelling for \r\n as JSON escapes; raw line breaks are not
  // allowed inside a JSON string.
  struct Case {
    std::string name, body, answer;
  } cases[] = {
      {"lines in the token",
       EnrolmentBody(agent.machine_id, "127.67.3.1", service_port, "x\\r\\nSET pwned 1\\r\\nQUIT"),
       "communicationToken may only hold letters, digits, '.', '_', '~', '+', '/', '=' and '-'"},
      {"a line after the host",
       EnrolmentBody(agent.machine_id, "127.67.3.1\\r\\nSET", service_port, agent.endpoint.token),
       "quilletHost may only hold letters, digits, '.', '_', '-', ':' and '%'"},
      {"a machine id no route can address", EnrolmentBody("a/../b", agent.endpoint.host, port, agent.endpoint.token),
       "machineId may only hold letters, digits, '.', '_', '~' and '-'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Enrol(c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.content_type, test::kTextContent);
    // The body is compared in full, so the message has to name the right field and list its
    // permitted characters exactly.
    EXPECT_EQ(answer.body, c.answer + "\n");
  }
  // Read after the loop, so one check covers the three requests.
  EXPECT_EQ(service.Accepted(), 0);

  Start({{"QUILLET_ALLOWED_NETWORKS", "10.0.0.0/8, 127.67.4.0/24"}});
  auto outside = Enrol(EnrolmentBody(agent));
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.body, "quilletHost is outside QUILLET_ALLOWED_NETWORKS\n");
  EXPECT_EQ(Count("select count(*) from servers"), 0);

  // An entry without a prefix length stands for that single address. The request is the one
  // refused above, so the setting alone makes the difference.
  Start({{"QUILLET_ALLOWED_NETWORKS", "10.0.0.0/8, 127.67.3.2"}});
  EXPECT_EQ(Enrol(EnrolmentBody(agent)).status, 204);
  EXPECT_EQ(Count("select count(*) from servers"), 1);
}

// Two machines with different tokens show which configuration each token opens. The rule lists are
// checked for content, order and escaping, then requests with a wrong token, scheme or machine are
// refused.
TEST_F(AgentApiE2E, AnAgentFetchesItsFirewallRulesAndRelayConfigurationWithItsOwnToken) {
  // The two numbers at the end are what the second machine lacks; of the two, this one gets a
  // relay configuration below.
  InsertServer("m-1", "alpha", "", 0, "token-one", 1, 1);
  InsertServer("m-2", "beta", "", 0, "token-two");
  // Taken before any rule exists: an empty list has to be written as [] and not as null.
  EXPECT_EQ(Call("GET", "/api/server/m-2/firewall", "Bearer token-two").body, "{\"enabled\":false,\"rules\":[]}\n");
  db_.Exec(
      "update servers set firewall_enabled = true where machine_id = 'm-1';"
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
  // Two rules of the machine's own and three global ones.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].as_object().at("to").as_string(), "8080");  // own rules first, by from, to, action
  EXPECT_EQ(list[1].as_object().at("to").as_string(), "53");
  // Looks at the raw body, because parsing turns the escapes back into "<", ">" and "&" and would
  // hide a missing one.
  EXPECT_TRUE(Contains(rules.body, "\\u003clan\\u003e\\u0026")) << rules.body;
  // Global rules reach every machine, whether it follows them or not.
  EXPECT_EQ(Call("GET", "/api/server/m-2/firewall", "Bearer token-two").body,
            R"({"enabled":false,"rules":[{"to":"22","from":"any","action":"allow","protocol":"tcp"},)"
            R"({"to":"80","from":"any","action":"allow","protocol":"tcp"},)"
            R"({"to":"443","from":"\u003clan\u003e\u0026","action":"allow","protocol":"tcp"}]})"
            "\n");

  // An unknown machine gets the same 401 as a wrong token, so the answer does not tell which ids
  // exist. The 404 comes with a valid token, for a machine that has nothing to fetch.
  struct Case {
    std::string path, authorization;
    int status;
  } refused[] = {
      {"/api/server/m-1/firewall", "Bearer token-two", 401},  // another machine's token
      {"/api/server/m-1/firewall", "token-one", 401},
      {"/api/server/unknown/firewall", "Bearer token-one", 401},
      {"/api/server/m-2/wireguard", "Bearer token-two", 404},  // no relay client
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path + " " + c.authorization);
    auto answer = Call("GET", c.path, c.authorization);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, "");
  }
  auto wireguard = Call("GET", "/api/server/m-1/wireguard", "Bearer token-one");
  EXPECT_EQ(wireguard.status, 200);
  EXPECT_TRUE(Contains(wireguard.body, "[Interface]")) << wireguard.body;
  ExpectNotLogged("token-one");
}

// The refresh the server runs at start: an agent that cannot be reached is marked offline, and
// the hot machines of the simulated fleet raise alerts that reach the app with their data.
TEST_F(AgentApiE2E, TheRefreshAtStartMarksUnreachableAgentsOfflineAndPushesTheAlertsOfHotMachines) {
  // About one simulated machine in twelve runs hot; with the simulator's default seed agents 17
  // and 22 of these do.
  constexpr int kAgents = 24;
  SimulatedFleet fleet(FleetOptions(kAgents, {"--address", "127.67.2.1"}));
  // The machines are written straight to the database, without enrolment, so their first data
  // points have to come from the refresh at start.
  for (const SimulatedAgent& agent : fleet.Agents()) InsertAgent(agent);
  InsertServer("m-gone", "gone", "127.67.2.250", 9, "", std::nullopt, std::nullopt, true);
  db_.Exec("update servers set auto_update = true");  // no mails from this test
  PairApp();

  // The machines, the update setting and the paired app must be in place before this start, whose
  // refresh is what the test observes.
  Start({});
  EXPECT_TRUE(Eventually([&] { return Scalar("select is_online from servers where machine_id = 'm-gone'") == "f"; }));
  EXPECT_TRUE(server_->WaitForLog("msg=\"Failed to collect sysinfo\" server=gone"));
  // Counts machines and not rows, so the wait ends when each of the 24 agents has delivered,
  // however many data points one of them has.
  ASSERT_TRUE(Eventually([&] { return Count("select count(distinct server_id) from data_point") == kAgents; }));
  // The table holds 25 machines, so 24 online means that just the unreachable one dropped out.
  EXPECT_EQ(Count("select count(*) from servers where is_online"), kAgents);
  EXPECT_EQ(Count("select count(*) from data_point where server_id = 'm-gone'"), 0);

  // Each alert is stored, then pushed: wait until the app has heard of every stored one.
  std::map<std::string, std::string> hostnames;
  // An alert row holds the machine id but no host name, which the push carries, so the expected
  // text needs this lookup.
  for (const SimulatedAgent& agent : fleet.Agents()) hostnames[agent.machine_id] = agent.hostname;
  // Multisets keep duplicates, so an alert pushed twice does not match one stored once.
  std::multiset<std::string> stored;
  std::multiset<std::string> pushed;
  // A map iterates in key order, so equal data gives equal text: server "a" and type "alert"
  // become "server=a type=alert ".
  auto describe = [](const std::map<std::string, std::string>& data) {
    std::string text;
    for (const auto& [key, value] : data) text += key + "=" + value + " ";
    return text;
  };
  // Reads both sides afresh on each try, since alerts and pushes may still be arriving. It
  // rebuilds from every stored alert the data its push should carry, then compares the two
  // collections.
  auto collect = [&] {
    stored.clear();
    // string_agg packs the rows into the single value that Scalar returns, one line per alert with
    // "|" between columns. A null identifier is left out by concat_ws, so such a line has five
    // fields and not six.
    std::istringstream rows(Scalar(
        "select string_agg(concat_ws('|', server_id, measurement, severity, value, "
        "to_char(timestamp at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), identifier), E'\\n') from alerts"));
    for (std::string row; std::getline(rows, row);) {
      std::vector<std::string> fields;
      std::istringstream columns(row);
      for (std::string field; std::getline(columns, field, '|');) fields.push_back(field);
      if (fields.size() < 5) continue;
      char value[64];
      // The push carries the value as a float with six decimals, so the stored text takes the same
      // path: "90.1" becomes "90.099998", where a double would give "90.100000".
      std::snprintf(value, sizeof value, "%f", static_cast<double>(std::strtof(fields[3].c_str(), nullptr)));
      std::map<std::string, std::string> data{{"type", "alert"},
                                              {"server", hostnames[fields[0]]},
                                              {"serverId", fields[0]},
                                              {"alertMeasurement", fields[1]},
                                              {"alertSeverity", fields[2]},
                                              {"alertValue", value},
                                              {"alertTimestamp", fields[4]}};
      // An alert without an identifier is expected to lack the key altogether, not to carry an
      // empty one.
      if (fields.size() > 5) data["alertIdentifier"] = fields[5];
      stored.insert(describe(data));
    }
    pushed.clear();
    for (const auto& message : PushesOfType("alert")) {
      // This runs inside a retried function, and a failure recorded in one try stays even if a
      // later try succeeds.
      EXPECT_EQ(message.token, "app-token");
      pushed.insert(describe(message.data));
    }
    // Before the first alert both sides are empty and therefore equal, so the wait must also ask
    // for at least one.
    return !stored.empty() && stored == pushed;
  };
  EXPECT_TRUE(Eventually(collect));
  // Repeats the comparison because a timed-out wait reports just false, while this prints both
  // collections.
  EXPECT_EQ(pushed, stored);
  // Makes sure that the form with six fields occurred, so the identifier was really compared.
  EXPECT_GT(Count("select count(*) from alerts where measurement = 'disk' and identifier is not null"), 0)
      << "a hot machine's root partition is over 75 %";
  for (const SimulatedAgent& agent : fleet.Agents()) ExpectNotLogged(agent.endpoint.token);
}

// A machine without automatic updates whose pending updates grow: the mail reaches the SMTP
// server over STARTTLS with the host name and packages escaped, and the app hears the count.
TEST_F(AgentApiE2E, PendingUpdatesAreMailedOverStartTlsAndPushed) {
  SimulatedFleet fleet(FleetOptions(1, {"--address", "127.67.3.1"}));
  const SimulatedAgent& agent = fleet.Agent(0);
  InsertAgent(agent);
  // Holds the characters that HTML must escape, but no apostrophe, so it can stand in the SQL
  // literal as it is.
  const std::string hostname = "db <eu> & \"main\"";
  // Needs no condition, as this machine is the only row.
  db_.Exec("update servers set hostname = '" + hostname + "'");
  PairApp();

  // An empty package transaction only refreshes the package list.
  EXPECT_EQ(Call("PUT", "/api/management/server/" + agent.machine_id + "/package/transaction", Bearer(), "{}").status,
            202);
  std::vector<test::SmtpSink::Mail> mails;
  // The assignment inside the condition keeps the mails of the last try for the checks below.
  ASSERT_TRUE(Eventually([&] { return !(mails = mail_.Mails()).empty(); }));
  ASSERT_EQ(mails.size(), 1u);
  const test::SmtpSink::Mail& mail = mails[0];
  EXPECT_TRUE(mail.secure) << "sent after STARTTLS";
  EXPECT_EQ(mail.user, test::SmtpSink::kUser);
  EXPECT_EQ(mail.from, "orlane@example.com");
  EXPECT_EQ(mail.to, std::vector<std::string>{"ops@example.com"});
  // The envelope addresses above are bare, while the header fields put them in angle brackets.
  EXPECT_EQ(mail.headers.at("from"), "<orlane@example.com>");
  EXPECT_EQ(mail.headers.at("to"), "<ops@example.com>");
  // The subject is plain text, so the host name appears there unescaped, unlike in the HTML body.
  EXPECT_EQ(mail.headers.at("subject"), "Pending updates for server " + hostname);
  EXPECT_EQ(mail.headers.at("content-type"), "text/html; charset=UTF-8");

  const std::string& html = mail.html;
  // Absence alone would also hold if the name were left out, so the next check asks for its
  // escaped form.
  EXPECT_FALSE(Contains(html, hostname));
  EXPECT_TRUE(Contains(html, "Update notification for db &lt;eu&gt; &amp; &quot;main&quot;")) << html;
  // Inside the attribute the "&" before "selected" has to be written as "&amp;".
  EXPECT_TRUE(Contains(
      html, "href=\"" + server_->Url("/packages/overview?server=" + agent.machine_id) + "&amp;selected=updates\""));
  const int pending =
      Count("select count(*) from packages where has_update and server_id = " + Quoted(agent.machine_id));
  // With no pending update the loop would check nothing.
  ASSERT_GT(pending, 0);
  for (int row = 0; row < pending; ++row) {
    // Scalar returns one value, so the names are fetched one by one. The fixed order makes each
    // offset stand for a different row.
    const std::string name =
        Scalar("select name from packages where has_update and server_id = " + Quoted(agent.machine_id) +
               " order by name offset " + std::to_string(row) + " limit 1");
    EXPECT_TRUE(Contains(html, "<td>" + name + "</td>")) << name;
  }
  EXPECT_TRUE(server_->WaitForLog("msg=\"Email sent successfully!\""));

  // The push may come after the mail, so it is waited for and not read at once.
  auto pushes = server_->Push()->WaitForMessages(1);
  ASSERT_EQ(pushes.size(), 1u);
  // Push data is no HTML, so the host name is expected raw, and the count travels as text.
  EXPECT_EQ(pushes[0].data, (std::map<std::string, std::string>{{"type", "updates"},
                                                                {"server", hostname},
                                                                {"serverId", agent.machine_id},
                                                                {"updateCount", std::to_string(pending)}}));
  ExpectNotLogged(agent.endpoint.token);
  ExpectNotLogged(test::SmtpSink::kPassword);
}

}  // namespace
}  // namespace orlane
