// The operators' package, unit, journal, transaction log and analytics routes of the real
// orlane-server program against PostgreSQL and quillet-sim.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/api_server_test.h"
#include "support/event_stream_client.h"
#include "support/proc_stats.h"
#include "util/time.h"

namespace orlane {
namespace {

using test::Contains;
using test::kJsonContent;
using testing::SimulatedAgent;
using testing::SimulatedFleet;

// Malformed JSON makes parse throw and fails the test there. Well-formed JSON of another kind,
// such as an error object, becomes an empty array, so the caller's size or content check reports
// it.
boost::json::array ParseArray(const std::string& text) {
  boost::json::value v = boost::json::parse(text);
  return v.is_array() ? std::move(v.as_array()) : boost::json::array();
}

// The counterpart for objects: any other kind of JSON gives an empty object, on which a later at()
// for a member throws.
boost::json::object ParseObject(const std::string& text) {
  boost::json::value v = boost::json::parse(text);
  return v.is_object() ? std::move(v.as_object()) : boost::json::object();
}

// Seeds rows straight into PostgreSQL, then drives the running server over HTTP and compares its
// answers with those rows. Agents are needed only where a route has to reach one.
class OperationsE2E : public test::ApiServerTest {
 protected:
  // The id goes into the path as it is, so it must hold no character that needs percent-encoding.
  std::string Server(const std::string& machine_id) { return "/api/management/server/" + machine_id; }

  // The arguments are spliced into the SQL text, so a name must not contain a quote. One flag sets
  // both installed_version and is_installed, which keeps the two from contradicting each other.
  void InsertPackage(const std::string& machine_id, const std::string& name, bool installed, bool has_update) {
    db_.Exec(
        "insert into packages (name, installed_version, most_recent_version, has_update, is_auto_installed, "
        "is_installed, summary, source, architecture, server_id) values ('" +
        name + "', " + (installed ? "'1.0'" : "null") + ", '1.1', " + (has_update ? "true" : "false") + ", false, " +
        (installed ? "true" : "false") + ", 'summary of " + name + "', 'main', 'amd64', '" + machine_id + "')");
  }

  // The names in a JSON array of objects, in order.
  static std::vector<std::string> Names(const std::string& json) {
    std::vector<std::string> names;
    for (const auto& item : ParseArray(json)) {
      // Reading the member with at() throws when an element has no name, so a list of the wrong
      // shape cannot pass as a short one.
      names.emplace_back(item.at("name").as_string().c_str());
    }
    return names;
  }
};

// The time of a JSON member in RFC 3339 text.
util::TimePoint TimeOf(const boost::json::value& item) {
  // An unreadable time records a failure but does not stop the test; the default time point
  // returned instead lets the caller's comparisons go on.
  auto time = util::ParseTime(item.at("timestamp").as_string());
  EXPECT_TRUE(time) << item;
  return time ? *time : util::TimePoint();
}

// The connections the server holds to the agent.
int ConnectionsTo(const SimulatedAgent& agent) {
  return test::OpenConnectionsTo(agent.endpoint.host, agent.endpoint.port);
}

// Covers the two package lists of one server: the installed ones, and the available ones with
// their keyword and limit parameters. Every name is inserted out of order, so an ordered answer
// cannot be an accident of insertion.
TEST_F(OperationsE2E, ListsInstalledAndAvailablePackages) {
  InsertServer("m-1", "alpha");
  InsertServer("m-2", "bravo");
  for (const char* name : {"zsh", "bash", "curl"}) InsertPackage("m-1", name, true, false);
  InsertPackage("m-1", "openssl", true, true);
  InsertPackage("m-1", "apt", true, true);
  // The two names starting with "$" appear in none of the expected lists below, not even "$vim"
  // when the keyword is "vim". The other four are the whole available list.
  for (const char* name : {"vim", "vim-gtk3", "neovim", "emacs", "$weird", "$vim"})
    InsertPackage("m-1", name, false, false);
  InsertPackage("m-2", "vim-tiny", false, false);
  const std::string oidc = Bearer();

  auto installed = Call("GET", Server("m-1") + "/package/installed", oidc);
  ASSERT_EQ(installed.status, 200);
  EXPECT_EQ(installed.content_type, kJsonContent);
  // Packages with an update come first, by name (apt, openssl), then the rest by name (bash, curl,
  // zsh).
  EXPECT_EQ(Names(installed.body), (std::vector<std::string>{"apt", "openssl", "bash", "curl", "zsh"}));
  EXPECT_TRUE(installed.body.starts_with(
      R"([{"name":"apt","installedVersion":"1.0","mostRecentVersion":"1.1","hasUpdate":true,"isAutoInstalled":false,)"
      R"("isInstalled":true,"summary":"summary of apt","source":"main","architecture":"amd64"},)"))
      << installed.body;
  // The one package of m-2 is not installed, so the list is an empty array and not an error.
  EXPECT_EQ(Call("GET", Server("m-2") + "/package/installed", oidc).body, "[]\n");

  auto by_keyword = Call("GET", Server("m-1") + "/package/available?keyword=vim", oidc);
  ASSERT_EQ(by_keyword.status, 200);
  auto names = Names(by_keyword.body);
  // The keyword ranks and does not filter: all four names come back, the exact match first and
  // "emacs", which does not contain "vim", last.
  ASSERT_EQ(names.size(), 4u) << by_keyword.body;
  EXPECT_EQ(names.front(), "vim");
  EXPECT_EQ(names.back(), "emacs");
  // A package that is not installed leaves the member out altogether instead of sending null.
  EXPECT_FALSE(Contains(by_keyword.body, "installedVersion")) << by_keyword.body;

  // A limit that does not parse as a 64-bit integer (abc, 2.5, twenty nines) is ignored and the
  // full list returned, while "%2B2" decodes to "+2" and counts as 2. A negative limit parses, and
  // PostgreSQL refuses it, hence the 500 with the database's error inside. The keyword of the last
  // case decodes to SQL text that must stay plain data.
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> names;  // when 200
  } cases[] = {
      {"", 200, {"emacs", "neovim", "vim", "vim-gtk3"}},
      {"?limit=2", 200, {"emacs", "neovim"}},
      {"?limit=%2B2", 200, {"emacs", "neovim"}},
      {"?limit=0", 200, {}},
      {"?limit=abc", 200, {"emacs", "neovim", "vim", "vim-gtk3"}},
      {"?limit=2.5", 200, {"emacs", "neovim", "vim", "vim-gtk3"}},
      {"?limit=99999999999999999999", 200, {"emacs", "neovim", "vim", "vim-gtk3"}},
      {"?limit=9223372036854775807", 200, {"emacs", "neovim", "vim", "vim-gtk3"}},
      {"?limit=-1", 500, {}},
      {"?keyword=%27%3B%20drop%20table%20packages%3B--&limit=1", 200, {"emacs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Call("GET", Server("m-1") + "/package/available" + c.query, oidc);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(Names(r.body), c.names);
    } else {
      EXPECT_TRUE(r.body.starts_with(R"({"message":"Failed to fetch packages","innerError":{"severity":"ERROR")"))
          << r.body;
    }
  }
  // All rows are still there after the keyword that spells out a drop table: 3 + 2 + 6 for m-1 and
  // 1 for m-2.
  EXPECT_EQ(Scalar("select count(*) from packages"), "12");
}

// Follows whole transactions through the agent's output: the order of the steps, which failures
// stop the work, and which request bodies are refused. The first agent works; the second refuses
// every transaction.
TEST_F(OperationsE2E, RunsPackageTransactionsInTheirOrder) {
  SimulatedFleet fleet(FleetOptions(2, {"--fault", "refuse-transactions=1"}));
  const SimulatedAgent& agent = fleet.Agent(0);
  InsertAgent(agent);
  InsertAgent(fleet.Agent(1));
  const std::string oidc = Bearer();
  const std::string server = Server(agent.machine_id);
  // The 202 only says that the work was accepted. Its effects come later, which is why the checks
  // after a call poll with Eventually.
  auto transaction = [&](const std::string& machine_id, const std::string& body) {
    return Call("PUT", Server(machine_id) + "/package/transaction", oidc, body);
  };
  // A status of 0 in the servers row is read as no transaction running.
  auto idle = [&](const std::string& machine_id) {
    return Scalar("select status from servers where machine_id = '" + machine_id + "'") == "0";
  };

  // An empty transaction only refreshes the package list.
  auto empty = transaction(agent.machine_id, "{}");
  EXPECT_EQ(empty.status, 202);
  EXPECT_EQ(empty.body, "");
  ASSERT_TRUE(Eventually(
      [&] { return Scalar("select count(*) from packages where server_id = '" + agent.machine_id + "'") != "0"; }));
  // The refresh fills the packages table without writing to the transaction log, so the log read
  // further down holds the second request's lines only.
  EXPECT_EQ(Scalar("select count(*) from log_entries"), "0");
  auto installed = Names(Call("GET", server + "/package/installed", oidc).body);
  auto available = Names(Call("GET", server + "/package/available?limit=1000", oidc).body);
  ASSERT_FALSE(installed.empty());
  ASSERT_FALSE(available.empty());
  // Both names are taken from the lists the agent reported, so the test does not depend on which
  // packages the simulator happens to hold.
  const std::string removed = installed.back();
  const std::string added = available.front();

  // Members in the opposite order: the work still removes, updates, then installs.
  EXPECT_EQ(transaction(agent.machine_id,
                        R"({"install":[")" + added + R"("],"update":true,"uninstall":[")" + removed + R"("]})")
                .status,
            202);
  auto is_installed = [&](const std::string& name) {
    auto names = Names(Call("GET", server + "/package/installed", oidc).body);
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // The package lists alone are not enough to wait for: the log is read next and must be complete,
  // so the server has to be idle as well.
  ASSERT_TRUE(Eventually([&] { return is_installed(added) && !is_installed(removed) && idle(agent.machine_id); }));
  // The log route answers newest first. Walking it backwards gives the lines in the order they
  // were written, and the high limit keeps the earliest ones from being cut off.
  auto log = ParseArray(Call("GET", server + "/log?limit=1000", oidc).body);
  std::vector<std::string> lines;
  for (auto it = log.rbegin(); it != log.rend(); ++it) lines.emplace_back(it->at("message").as_string().c_str());
  // Gives the index of the first line with this beginning, or -1 when there is none.
  auto position = [&](const std::string& start) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  };
  const int removal = position("Removing " + removed + " ");
  // Unlike position(), a missing line gives lines.size() here and not -1. With 40 lines that is
  // 40, and since no install index can exceed 39, the check that the upgrade precedes the install
  // then fails as it should.
  const int upgraded =
      static_cast<int>(std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return Contains(l, " upgraded, 0 newly installed"); }) -
                       lines.begin());
  const int install = position("Setting up " + added + " ");
  // Needed besides the comparison below it: a missing removal is -1, which would count as being
  // before the upgrade.
  EXPECT_GE(removal, 0) << removed;
  EXPECT_LT(removal, upgraded);
  EXPECT_LT(upgraded, install);
  EXPECT_GE(install, 0) << added;
  EXPECT_EQ(lines.front(), "Reading package lists...");
  EXPECT_EQ(lines.back(), "Processing triggers for man-db (2.11.2-2) ...");

  // The broken agent: a failed removal ends the work; a failed update does not. Counted are the
  // transaction task's own log lines (the agent operations log their failures too).
  const std::string& broken = fleet.Agent(1).machine_id;
  // The log lines name a server by its host name, while the routes use the machine id.
  const std::string host = fleet.Agent(1).hostname;
  auto task_lines = [&](const std::string& message) {
    int count = 0;
    for (const std::string& line : server_->Logs()) {
      // Both parts must be in the same line, with the server field directly after the message.
      count += Contains(line, "src/api/ui/packages.cpp") && Contains(line, "msg=\"" + message + "\" server=" + host);
    }
    return count;
  };
  // Removal is the first step, so its failure must keep the update and the install of this request
  // from being tried.
  EXPECT_EQ(transaction(broken, R"({"uninstall":["vim"],"update":true,"install":["vim"]})").status, 202);
  EXPECT_TRUE(Eventually([&] { return task_lines("Failed to remove packages") == 1; }));
  EXPECT_EQ(transaction(broken, R"({"update":true,"install":["vim"]})").status, 202);
  EXPECT_TRUE(Eventually([&] { return task_lines("Failed to install packages") == 1; }));
  // One and not two: the failure belongs to the second request, whose install was still tried
  // afterwards. Had the first request gone on after its failed removal, the counts of failed
  // updates and installs would both be higher.
  EXPECT_EQ(task_lines("Failed to update packages"), 1);
  // The server must be idle before the next line, because the absence of a refresh means something
  // only once the work has ended. It also keeps the next request from being refused as a second
  // transaction.
  EXPECT_TRUE(Eventually([&] { return idle(broken); }));
  // A failed install ends the work before the refresh. The zero wait looks for a line that must
  // not be there, without spending time on it.
  EXPECT_FALSE(server_->WaitForLog("msg=\"Refreshing server packages\" server=" + host, std::chrono::milliseconds(0)));
  // With an update alone, the failing step does not end the work, so the refresh that the failed
  // install prevented is now reached.
  EXPECT_EQ(transaction(broken, R"({"update":true})").status, 202);
  EXPECT_TRUE(server_->WaitForLog("msg=\"Refreshing server packages\" server=" + host));
  // Still one: a request without an install member starts no install.
  EXPECT_EQ(task_lines("Failed to install packages"), 1);

  // In turn: no text, no JSON, a top level that is not an object, members of the wrong type, an
  // array element that is not a string, and a truncated object. By contrast "{}" is a valid
  // request, as shown above.
  for (const char* body : {"", "nonsense", "[1]", R"({"install":"vim"})", R"({"update":"yes"})", R"({"install":[1]})",
                           R"({"uninstall":{}})", R"({"install":["vim"])"}) {
    auto refused = transaction(agent.machine_id, body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_TRUE(refused.body.starts_with(R"({"message":"Failed to parse request body","innerError":{)"))
        << refused.body;
  }
  // The body is valid here, so the 404 comes from the unknown machine id.
  EXPECT_EQ(transaction("m-none", "{}").status, 404);
}

// A server runs one package transaction at a time: of two requests at once one starts it, the
// other is refused, and so is the app's request while it runs; once it ended a new one starts.
TEST_F(OperationsE2E, RunsOnePackageTransactionAtATime) {
  // A pause before every output line keeps the transaction running while the others are asked for.
  SimulatedFleet fleet(FleetOptions(1, {"--step-delay", "300"}));
  const SimulatedAgent& agent = fleet.Agent(0);
  InsertAgent(agent);
  // No automatic update after the transaction's refresh: the log then holds the requests' work only.
  db_.Exec("update servers set auto_update = false where machine_id = '" + agent.machine_id + "'");
  // The row inserted below makes this token valid for the app's route, so the test needs no
  // pairing first.
  constexpr const char* kAppToken = "paired-app-token-0123456789abcdefghij";
  db_.Exec(std::string("insert into pavilo_token (token, device_name) values ('") + kAppToken + "', 'Pixel')");
  const std::string oidc = Bearer();
  const std::string transaction = Server(agent.machine_id) + "/package/transaction";
  // Each transaction that really starts writes this opening line once, so counting it counts the
  // transactions, whatever the HTTP answers said.
  auto transactions_started = [&] {
    return Scalar("select count(*) from log_entries where message = 'Reading package lists...'");
  };
  auto idle = [&] { return Scalar("select status from servers where machine_id = '" + agent.machine_id + "'") == "0"; };

  auto put = [&] {
    // std::launch::async gives each request its own thread. With a deferred launch the requests
    // would run one after the other inside get() and never compete. The lambda refers to locals of
    // the test, so the futures must be finished before those go.
    return std::async(std::launch::async, [&] { return Call("PUT", transaction, oidc, R"({"uninstall":["vim"]})"); });
  };
  auto first = put();
  auto second = put();
  std::vector<test::SimpleResponse> answers{first.get(), second.get()};
  // Either request may win the race. Sorting by status puts the 202 first and the 409 second
  // whichever it was.
  std::sort(answers.begin(), answers.end(), [](const auto& a, const auto& b) { return a.status < b.status; });
  EXPECT_EQ(answers[0].status, 202);
  EXPECT_EQ(answers[1].status, 409);
  EXPECT_EQ(answers[1].body, "{\"message\":\"A package transaction is already running on this server\"}\n");
  // This has to arrive while the first transaction still runs, which the step delay makes time
  // for. The app uses another route and another token, yet must meet the same claim on the server.
  auto app =
      Call("PUT", "/api/pavilo/server/" + agent.machine_id + "/packages/update", std::string("Bearer ") + kAppToken);
  EXPECT_EQ(app.status, 409);
  EXPECT_EQ(app.body, answers[1].body);

  // A count of one at the end shows that neither refused request was queued and run later.
  ASSERT_TRUE(Eventually([&] { return transactions_started() == "1" && idle(); }));
  // The claim was released: the next request starts a transaction of its own.
  EXPECT_EQ(Call("PUT", transaction, oidc, R"({"uninstall":["vim"]})").status, 202);
  // Waiting for idle as well keeps the simulated agent alive until the work is over; the fleet is
  // destroyed when the test returns.
  EXPECT_TRUE(Eventually([&] { return transactions_started() == "2" && idle(); }));
}

// Covers reading the log newest first with limit, start and keyword, and clearing it for one
// server without touching another's.
TEST_F(OperationsE2E, PagesSearchesAndClearsTheTransactionLog) {
  InsertServer("m-1", "alpha");
  InsertServer("m-2", "bravo");
  // Ten lines a minute apart: line 9 is the newest.
  for (int i = 0; i < 10; ++i) {
    db_.Exec("insert into log_entries (\"timestamp\", message, server_id) values (now() - interval '" +
             std::to_string(10 - i) + " minutes', 'Line " + std::to_string(i) + "', 'm-1')");
  }
  db_.Exec(
      "insert into log_entries (\"timestamp\", message, server_id) values "
      "(now(), '100% done', 'm-1'), (now(), 'lib_a installed', 'm-1'), (now(), 'Line of m-2', 'm-2')");
  const std::string oidc = Bearer();

  // Keeps the order of the answer, since most checks below are about order as much as content.
  auto messages = [&](const std::string& query) {
    auto r = Call("GET", Server("m-1") + "/log" + query, oidc);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    std::vector<std::string> out;
    for (const auto& item : ParseArray(r.body)) out.emplace_back(item.at("message").as_string().c_str());
    return out;
  };
  using Lines = std::vector<std::string>;
  EXPECT_EQ(messages("?keyword=line&limit=3"), (Lines{"Line 9", "Line 8", "Line 7"}));
  // Start counts matches and not rows: of the ten matching lines the first eight (9 down to 2) are
  // skipped, leaving two, fewer than the limit. The capital letters show that case is ignored.
  EXPECT_EQ(messages("?keyword=LINE&limit=3&start=8"), (Lines{"Line 1", "Line 0"}));
  // Values that are not numbers fall back to the defaults instead of failing the request.
  EXPECT_EQ(messages("?keyword=line&limit=x&start=y").size(), 10u);
  // The ten lines and the two extra rows; the row of m-2 is never mixed in.
  EXPECT_EQ(messages("").size(), 12u);
  // The keyword is a pattern: "_" matches any one character, "%" any run, "\" escapes; the
  // value stays a parameter, so quotes are plain text.
  EXPECT_EQ(messages("?keyword=%25").size(), 12u);
  EXPECT_EQ(messages("?keyword=Line_8"), (Lines{"Line 8"}));
  // Decodes to "L%e 9", where the percent sign covers "in".
  EXPECT_EQ(messages("?keyword=L%25e%209"), (Lines{"Line 9"}));
  EXPECT_EQ(messages("?keyword=l_b"), (Lines{"lib_a installed"}));
  // Decodes to a backslash, a percent sign and " d". The escaped sign matches only a real one, as
  // in "100% done".
  EXPECT_EQ(messages("?keyword=%5C%25%20d"), (Lines{"100% done"}));
  EXPECT_EQ(messages("?keyword=b%5C_a"), (Lines{"lib_a installed"}));
  // The escaped underscore no longer matches a space, so none of the ten lines qualifies, unlike
  // the unescaped form above.
  EXPECT_EQ(messages("?keyword=Line%5C_"), Lines{});
  EXPECT_EQ(messages("?keyword=%27%20or%20%271%27%3D%271"), Lines{});

  // A keyword that picks a single entry lets the whole body be checked from both ends, with only
  // the time in between left open.
  auto entry = Call("GET", Server("m-1") + "/log?keyword=Line%209", oidc).body;
  EXPECT_TRUE(entry.starts_with("[{\"timestamp\":\"")) << entry;
  EXPECT_TRUE(entry.ends_with("\",\"message\":\"Line 9\"}]\n")) << entry;

  // Negative numbers do parse, so they reach the database, and its refusal comes back as the inner
  // error of a 500.
  for (const char* query : {"?limit=-1", "?start=-5"}) {
    auto refused = Call("GET", Server("m-1") + "/log" + query, oidc);
    EXPECT_EQ(refused.status, 500) << query;
    EXPECT_TRUE(refused.body.starts_with(R"({"message":"Failed to fetch logs","innerError":{"severity":"ERROR")"))
        << refused.body;
  }

  auto cleared = Call("DELETE", Server("m-1") + "/log", oidc);
  EXPECT_EQ(cleared.status, 204);
  EXPECT_EQ(cleared.body, "");
  EXPECT_EQ(Call("GET", Server("m-1") + "/log", oidc).body, "[]\n");
  // Clearing is bound to the server in the path: of the 13 rows inserted, the one of m-2 remains.
  EXPECT_EQ(Scalar("select count(*) from log_entries where server_id = 'm-2'"), "1");
}

// Covers listing units, acting on them and reading a journal, first on a working agent, then on
// one that answers with a malformed status line, and on an address where nobody listens.
TEST_F(OperationsE2E, ListsAndControlsUnitsAndReadsTheirJournal) {
  SimulatedFleet fleet(FleetOptions(2, {"--fault", "bad-status=1"}));
  const SimulatedAgent& agent = fleet.Agent(0);
  InsertAgent(agent);
  InsertAgent(fleet.Agent(1));
  // A free loopback port has no listener, so connecting is refused at once and the test does not
  // wait for a timeout.
  InsertServer("m-gone", "gone", "127.0.0.1", test::FreeLoopbackPort());
  const std::string oidc = Bearer();
  const std::string units = Server(agent.machine_id) + "/systemctl";

  // Reads the list anew on each call, so it shows the state after the last action. A unit that is
  // not listed gives "missing", which makes a failed comparison readable.
  auto unit_state = [&](const std::string& name) {
    for (const auto& unit : ParseArray(Call("GET", units, oidc).body)) {
      if (unit.at("name").as_string() == name) {
        return std::string(unit.at("running").as_bool() ? "running" : "stopped") +
               (unit.at("enabled").as_bool() ? ",enabled" : ",disabled");
      }
    }
    return std::string("missing");
  };
  auto list = Call("GET", units, oidc);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.content_type, kJsonContent);
  EXPECT_TRUE(list.body.starts_with(R"([{"name":"ssh.service","description":"OpenBSD Secure Shell server",)"
                                    R"("type":"service","running":)"))
      << list.body;

  auto act = [&](const std::string& unit, const std::string& action) {
    return Call("PUT", units + "/" + unit + "/" + action, oidc);
  };
  // Stop changes only the running flag and disable only the enabled flag; both are needed to reach
  // "stopped,disabled", and both opposites to get back.
  EXPECT_EQ(act("nginx.service", "stop").status, 204);
  EXPECT_EQ(act("nginx.service", "disable").status, 204);
  EXPECT_EQ(unit_state("nginx.service"), "stopped,disabled");
  EXPECT_EQ(act("nginx.service", "start").status, 204);
  EXPECT_EQ(act("nginx.service", "enable").status, 204);
  EXPECT_EQ(unit_state("nginx.service"), "running,enabled");
  EXPECT_EQ(act("nginx.service", "stop").status, 204);
  // Restarting a stopped unit starts it and leaves it enabled.
  EXPECT_EQ(act("nginx.service", "restart").status, 204);
  EXPECT_EQ(unit_state("nginx.service"), "running,enabled");
  // The agent's own refusal still parses: a success as far as the server is concerned.
  EXPECT_EQ(act("no-such.service", "start").status, 204);
  // The "@" of an instance name goes through the path unencoded.
  EXPECT_EQ(act("postgresql@15-main.service", "stop").status, 204);

  auto journal = Call("GET", units + "/ssh.service/logs", oidc);
  ASSERT_EQ(journal.status, 200);
  auto entries = ParseArray(journal.body);
  EXPECT_EQ(entries.size(), 50u);
  EXPECT_TRUE(journal.body.starts_with("[{\"timestamp\":\"")) << journal.body;
  EXPECT_TRUE(Contains(journal.body, "\",\"priority\":")) << journal.body;
  EXPECT_EQ(entries.front().as_object().size(), 3u);

  // A malformed status line: the unit commands fail, the server stays online. An agent that
  // cannot be reached: the server is marked offline.
  const std::string broken = Server(fleet.Agent(1).machine_id) + "/systemctl";
  const std::string gone = Server("m-gone") + "/systemctl";
  // One row for each route and kind of failure. Each action has its own message, so a route wired
  // to the wrong action would show here.
  struct Failure {
    std::string method, path, message;
  } failures[] = {
      {"GET", broken, "Failed to list units"},
      {"PUT", broken + "/ssh.service/start", "Failed to start unit"},
      {"PUT", broken + "/ssh.service/stop", "Failed to stop unit"},
      {"PUT", broken + "/ssh.service/restart", "Failed to restart unit"},
      {"PUT", broken + "/ssh.service/enable", "Failed to enable unit"},
      {"PUT", broken + "/ssh.service/disable", "Failed to disable unit"},
      {"GET", broken + "/ssh.service/logs", "Failed to fetch logs"},
      {"GET", gone, "Failed to list units"},
      {"PUT", gone + "/ssh.service/restart", "Failed to restart unit"},
      {"GET", gone + "/ssh.service/logs", "Failed to fetch logs"},
  };
  // Set to offline beforehand so that the later check for "t" proves that the server marked it
  // online; left alone, the column could have held that value all along.
  db_.Exec("update servers set is_online = false where machine_id = '" + fleet.Agent(1).machine_id + "'");
  for (const auto& f : failures) {
    SCOPED_TRACE(f.method + " " + f.path);
    auto r = Call(f.method, f.path, oidc);
    EXPECT_EQ(r.status, 500);
    // Only the outer message is pinned; the inner error differs between a malformed answer and a
    // refused connection.
    EXPECT_TRUE(r.body.starts_with("{\"message\":\"" + f.message + "\",\"innerError\":{")) << r.body;
  }
  // The malformed answer still proves that the agent is there, so it counts as contact.
  EXPECT_EQ(Scalar("select is_online from servers where machine_id = '" + fleet.Agent(1).machine_id + "'"), "t");
  EXPECT_EQ(Scalar("select is_online from servers where machine_id = 'm-gone'"), "f");
  EXPECT_TRUE(server_->WaitForLog("msg=\"Failed to restart systemd unit\" server=gone unit=ssh.service"));
}

TEST_F(OperationsE2E, RefusesUnitNamesSystemdCannotHold) {
  SimulatedFleet fleet(FleetOptions(1));
  InsertAgent(fleet.Agent(0));
  const std::string oidc = Bearer();
  const std::string units = Server(fleet.Agent(0).machine_id) + "/systemctl/";
  const std::string stream = "/api/streaming/server/" + fleet.Agent(0).machine_id + "/systemctl/";

  // One character too long: a name of 255 characters is accepted at the end of this test.
  const std::string too_long(256, 'a');
  // The names are checked after percent-decoding: a space, double quotes, an apostrophe, a
  // semicolon, a newline, DEL, a letter outside ASCII, and shell syntax in parentheses.
  for (const std::string& unit : std::vector<std::string>{"a%20b.service", "%22quoted%22", "a%27b", "x%3Bid", "a%0Ab",
                                                          "%7F", "%C3%A9.service", "%24(reboot)", too_long}) {
    // The same check must guard the actions, the journal and the stream. The stream route refuses
    // with an ordinary JSON answer, before any event stream is opened.
    for (const std::string& path :
         {units + unit + "/restart", units + unit + "/stop", units + unit + "/logs", stream + unit + "/logs"}) {
      SCOPED_TRACE(path);
      auto r = Call(path.ends_with("/logs") ? "GET" : "PUT", path, oidc);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "{\"message\":\"Invalid unit name\"}\n");
      EXPECT_EQ(r.content_type, kJsonContent);
    }
  }
  // A NUL byte never reaches a handler; "." and ".." are path segments the router cleans away; a
  // slash splits the segment.
  EXPECT_EQ(Call("PUT", units + "a%00b/restart", oidc).status, 400);
  // The path resolves to the server's own "/restart", outside the unit routes. The router answers
  // with a redirect to the cleaned path, so no unit is touched.
  EXPECT_EQ(Call("PUT", units + "../restart", oidc).status, 301);
  EXPECT_EQ(Call("PUT", units + "a%2Fb/restart", oidc).status, 404);
  // Names systemd knows pass, whatever their characters.
  for (const std::string& unit : std::vector<std::string>{
           "-.mount", "getty@tty1.service", "sys-devices-a%5Cx2db.device", "a..b.service", std::string(255, 'u')}) {
    // The units need not exist for a 204, so this tests the name check alone. "%5C" decodes to the
    // backslash of systemd's own "\x2d" escape, and the two dots inside "a..b" are not a path
    // segment of their own.
    EXPECT_EQ(Call("PUT", units + unit + "/restart", oidc).status, 204) << unit;
  }
}

// A journal stream ties one browser connection to one agent connection. The test checks the
// events, then that the agent's side goes away soon after the browser does, for one stream, for
// many at once, and for an agent that has sent nothing.
TEST_F(OperationsE2E, FollowsTheJournalUntilTheBrowserLeaves) {
  SimulatedFleet fleet(FleetOptions(2, {"--journal-interval", "50", "--fault", "slow=1", "--slow-delay", "60000"}));
  const SimulatedAgent& agent = fleet.Agent(0);
  InsertAgent(agent);
  InsertAgent(fleet.Agent(1));
  const std::string path = "/api/streaming/server/" + agent.machine_id + "/systemctl/ssh.service/logs";

  test::EventStreamClient browser(server_->Url(path), {{"Authorization", Bearer()}});
  EXPECT_EQ(browser.Status(), 200);
  EXPECT_EQ(browser.Header("content-type"), "text/event-stream");
  EXPECT_EQ(browser.Header("cache-control"), "no-store");
  EXPECT_EQ(browser.Header("connection"), "keep-alive");
  // The agent's ten lines of history, then lines as they come.
  util::TimePoint previous;
  // Fifteen events are more than the history holds, so the last five must have arrived live.
  for (int i = 0; i < 15; ++i) {
    auto event = browser.NextEvent();
    ASSERT_TRUE(event) << "event " << i << " of " << browser.Body();
    auto entry = ParseObject(*event);
    EXPECT_EQ(entry.size(), 3u);
    EXPECT_TRUE(event->starts_with("{\"timestamp\":\"")) << *event;
    EXPECT_TRUE(entry.at("priority").is_int64());
    // Strictly later than the one before, so a line repeated where the history meets the live
    // lines would fail. The first is compared with the default time point.
    EXPECT_GT(TimeOf(entry), previous);
    previous = TimeOf(entry);
  }
  // Events carry data only, with neither a type nor an id.
  EXPECT_TRUE(browser.Body().find("event:") == std::string::npos && browser.Body().find("id:") == std::string::npos);
  EXPECT_EQ(ConnectionsTo(agent), 1);

  browser.Close();
  EXPECT_TRUE(Eventually([&] { return ConnectionsTo(agent) == 0; }, std::chrono::seconds(1)))
      << ConnectionsTo(agent) << " connections to the agent are left";

  // Many streams opened and abandoned leave nothing behind either.
  {
    // Holding the clients by pointer keeps all twenty streams open together until the end of this
    // block, where their destruction closes them.
    std::vector<std::unique_ptr<test::EventStreamClient>> tabs;
    for (int i = 0; i < 20; ++i) {
      tabs.push_back(std::make_unique<test::EventStreamClient>(
          server_->Url(path), std::vector<std::pair<std::string, std::string>>{{"Authorization", Bearer()}}));
      // Waiting for an event from each makes sure that its agent connection exists before the
      // connections are counted.
      ASSERT_TRUE(tabs.back()->NextEvent());
    }
    // Streams of the same unit are not shared: each has an agent connection of its own.
    EXPECT_EQ(ConnectionsTo(agent), 20);
  }
  EXPECT_TRUE(Eventually([&] { return ConnectionsTo(agent) == 0; }, std::chrono::seconds(1)));

  // The same while the agent has not said a word yet: the stream is open before its first line.
  const SimulatedAgent& silent = fleet.Agent(1);
  // This agent's delay is far longer than the test waits, so the status and headers read below
  // must have been sent before it said anything.
  test::EventStreamClient waiting(
      server_->Url("/api/streaming/server/" + silent.machine_id + "/systemctl/ssh.service/logs"),
      {{"Authorization", Bearer()}});
  EXPECT_EQ(waiting.Status(), 200);
  EXPECT_EQ(waiting.Header("content-type"), "text/event-stream");
  // Without this wait the later check for zero connections could pass simply because none had been
  // opened yet.
  ASSERT_TRUE(Eventually([&] { return ConnectionsTo(silent) == 1; }));
  waiting.Close();
  // No line arrives here whose failed write could reveal the closed browser, so the server has to
  // notice the disconnect itself.
  EXPECT_TRUE(Eventually([&] { return ConnectionsTo(silent) == 0; }, std::chrono::seconds(1)));
  // The server still answers ordinary requests after all the abandoned streams.
  EXPECT_EQ(Call("GET", "/api/management/server", Bearer()).status, 200);
}

// A quiet journal is normal, so the limit on an agent's silence must not end a stream that has
// already begun.
TEST_F(OperationsE2E, FollowsAJournalThatStaysQuietLongerThanTheAgentSilenceLimit) {
  auto env = test::ServerEnvironment(db_, idp_, relay_);
  env["QUILLET_SILENCE_TIMEOUT"] = "1";
  // The first server is stopped before its replacement starts. Assigning the new one directly
  // would construct it while the old process was still running against the same database.
  server_.reset();
  server_ = std::make_unique<test::ServerProcess>(env);
  SimulatedFleet fleet(FleetOptions(1, {"--journal-interval", "2500"}));
  InsertAgent(fleet.Agent(0));
  test::EventStreamClient browser(
      server_->Url("/api/streaming/server/" + fleet.Agent(0).machine_id + "/systemctl/ssh.service/logs"),
      {{"Authorization", Bearer()}});
  // The ten lines of history, then a new line after a pause longer than the silence limit.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(browser.NextEvent()) << "event " << i << ", ended: " << browser.Ended();
  browser.Close();
}

// Covers the ends that do not come from the browser: an agent that closes the stream, one that
// cannot be reached, and requests refused before a stream begins.
TEST_F(OperationsE2E, EndsTheStreamWhenTheAgentDoes) {
  SimulatedFleet fleet(FleetOptions(1, {"--journal-interval", "20", "--fault", "drop-stream=all"}));
  InsertAgent(fleet.Agent(0));
  InsertServer("m-gone", "gone", "127.0.0.1", test::FreeLoopbackPort());
  const std::string oidc = Bearer();

  // The agent stops after ten lines of history and five new ones.
  test::EventStreamClient browser(
      server_->Url("/api/streaming/server/" + fleet.Agent(0).machine_id + "/systemctl/cron.service/logs"),
      {{"Authorization", oidc}});
  int events = 0;
  while (browser.NextEvent()) ++events;
  // The loop also stops when no event comes in time; this tells a stream that was closed from one
  // that merely went quiet.
  EXPECT_TRUE(browser.Ended());
  EXPECT_EQ(events, 15);

  auto unreachable = Call("GET", "/api/streaming/server/m-gone/systemctl/cron.service/logs", oidc);
  // The stream's 200 does not depend on reaching the agent, so a failed connection shows as a
  // stream without events. The plain journal route answers 500 in the same situation.
  EXPECT_EQ(unreachable.status, 200);
  EXPECT_EQ(unreachable.body, "");
  EXPECT_EQ(unreachable.content_type, "text/event-stream");

  // The token and the machine id are checked before the stream starts, so these failures still get
  // a proper status.
  EXPECT_EQ(Call("GET", "/api/streaming/server/m-gone/systemctl/cron.service/logs", "").status, 401);
  auto unknown = Call("GET", "/api/streaming/server/m-none/systemctl/cron.service/logs", oidc);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"message\":\"Server not found\"}\n");
}

// The details' alert list: the newest alerts of every kind, also of a partition the server no
// longer has, and how many the week holds.
TEST_F(OperationsE2E, ListsTheNewestAlertsOfTheWeek) {
  InsertServer("m-1", "alpha");
  InsertServer("m-2", "bravo");
  // The 60 disk alerts are 11 to 70 minutes old, all older than the three single ones of m-1. The
  // alert of eight days ago and the one of m-2 must never be counted.
  db_.Exec(R"(
    insert into alerts ("timestamp", measurement, value, server_id, severity, identifier)
    select now() - make_interval(mins => 10 + i), 'disk', 91, 'm-1', 'critical', '/dev/gone'
    from generate_series(1, 60) i;
    insert into alerts ("timestamp", measurement, value, server_id, severity, identifier) values
      (now() - interval '1 minute', 'cpu', 91.5, 'm-1', 'critical', null),
      (now() - interval '2 minutes', 'block_device', 61, 'm-1', 'warning', 'sda'),
      (now() - interval '3 minutes', 'ram', 95, 'm-1', 'critical', null),
      (now() - interval '8 days', 'cpu', 99, 'm-1', 'critical', null),
      (now(), 'cpu', 99, 'm-2', 'critical', null);
  )");
  const std::string oidc = Bearer();
  const std::string recent = Server("m-1") + "/alerts/recent";
  auto read = [&](const std::string& query) {
    auto answer = Call("GET", recent + query, oidc);
    EXPECT_EQ(answer.status, 200) << query << ": " << answer.body;
    return ParseObject(answer.body);
  };
  // Turns each alert into its measurement, followed by the identifier when there is one:
  // "block_device sda", but just "cpu" when it is null.
  auto kinds = [](const boost::json::object& answer) {
    std::vector<std::string> out;
    for (const auto& alert : answer.at("alerts").as_array()) {
      const auto& identifier = alert.at("identifier");
      out.push_back(std::string(alert.at("measurement").as_string()) +
                    (identifier.is_string() ? " " + std::string(identifier.as_string()) : ""));
    }
    return out;
  };

  auto first = read("");
  // 60 disk alerts and 3 newer ones. The total counts the whole week, not only the 50 that a
  // request without a limit returns.
  EXPECT_EQ(first.at("total").as_int64(), 63);
  ASSERT_EQ(first.at("alerts").as_array().size(), 50u);
  std::vector<util::TimePoint> times;
  for (const auto& alert : first.at("alerts").as_array()) times.push_back(TimeOf(alert));
  // Ascending when read backwards means newest first; equal times are allowed.
  EXPECT_TRUE(std::is_sorted(times.rbegin(), times.rend()));
  // The last of the fifty is the 47th disk alert, after the three newer ones. No partition row was
  // ever inserted for it, so the list does not depend on the partitions the server has now.
  EXPECT_EQ(kinds(first)[49], "disk /dev/gone");

  auto three = read("?limit=3");
  EXPECT_EQ(three.at("total").as_int64(), 63);
  EXPECT_EQ(kinds(three), (std::vector<std::string>{"cpu", "block_device sda", "ram"}));
  EXPECT_EQ(three.at("alerts").as_array()[0].at("severity").as_string(), "critical");
  EXPECT_EQ(three.at("alerts").as_array()[0].at("value").as_double(), 91.5);
  // 500 is the highest limit accepted, and 501 is refused below.
  EXPECT_EQ(read("?limit=500").at("alerts").as_array().size(), 63u);
  // The first 21 characters reach just past the opening bracket of the list, before the time,
  // which varies.
  EXPECT_EQ(Call("GET", Server("m-2") + "/alerts/recent", oidc).body.substr(0, 21), R"({"total":1,"alerts":[)");

  // Stricter than the package and log routes, which ignore an unreadable limit. An empty value is
  // refused although leaving the parameter out is fine, and "%2050" is " 50" with a leading space.
  for (const char* bad : {"0", "501", "-1", "abc", "1e2", "", "%2050", "5000000000000000000000"}) {
    auto refused = Call("GET", recent + "?limit=" + bad, oidc);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body, "{\"message\":\"Invalid limit\"}\n") << bad;
  }
  EXPECT_EQ(Call("GET", Server("m-none") + "/alerts/recent", oidc).status, 404);
}

// Seven days at four points an hour are 7 * 24 * 4 = 672. The oldest, i = 671, is 10065 minutes
// and a second old, inside the 10080 minutes of the window, while "dp-old" is a minute outside.
// Each point gets two cores, two partitions and three devices, inserted so that neither order nor
// ownership comes out right by itself.
TEST_F(OperationsE2E, ChartsSevenDaysOfMeasurementsAndAlerts) {
  InsertServer("m-1", "alpha");
  InsertServer("m-2", "bravo");
  // A data point every 15 minutes for 7 days (672), and one just older than that. Every tenth
  // point has no memory total; points 0 to 99 have no temperature for "sda".
  db_.Exec(R"(
    insert into data_point (id, "timestamp", server_id, ram_used, ram_total, ram_available, swap_used, swap_total,
      swap_available, cpu_temperature)
    select 'dp-' || i, now() - i * interval '15 minutes' - interval '1 second', 'm-1', 256,
      case when i % 10 = 0 then 0 else 1024 end, 768, 1, 3, 2, 40.5
    from generate_series(0, 671) i;
    insert into data_point (id, "timestamp", server_id, ram_used, ram_total, ram_available, swap_used, swap_total,
      swap_available, cpu_temperature)
    values ('dp-old', now() - interval '7 days 1 minute', 'm-1', 1, 2, 1, 1, 2, 1, 99);
    insert into cpu_data_point (usage, cpu_id, data_point_id, "timestamp")
    select u, c, id, "timestamp" from data_point, (values ('cpu1', 30.0), ('cpu0', 10.0)) as cores(c, u);
    insert into disk_data_point (available, total, used, partition, data_point_id, "timestamp")
    select a, t, u, p, id, "timestamp" from data_point,
      (values (150, 200, 50, '/dev/sda1'), (0, 0, 0, '/dev/sdb1')) as d(a, t, u, p);
    insert into block_devices (server_id, name, capacity, warning_temperature, critical_temperature)
    values ('m-1', 'sda', 1000, 60000, null), ('m-1', 'loop0', 0, 50000, 70000), ('m-2', 'sdb', 1000, 1, 1);
    insert into block_device_data_point (device, temperature, power_on_time, power_cycle_count, data_point_id,
      "timestamp")
    select dev, case when id = 'dp-old' or dev <> 'sda' then temp when substr(id, 4)::int < 100 then null
                     else temp end, 1, 1, id, "timestamp"
    from data_point, (values ('sda', 35500), ('loop0', 20000), ('sdb', 30000)) as b(dev, temp);
    insert into partitions (name, size, file_system, mount_point, server_id)
    values ('/dev/sdb1', 1, 'ext4', '/b', 'm-1'), ('/dev/sda1', 1, 'ext4', '/', 'm-1');
    insert into alerts ("timestamp", measurement, value, server_id, severity, identifier) values
      (now() - interval '1 hour', 'cpu', 91.5, 'm-1', 'critical', null),
      (now() - interval '6 days', 'cpu', 80, 'm-1', 'warning', null),
      (now() - interval '7 days', 'cpu', 99, 'm-1', 'critical', null),
      (now() - interval '1 hour', 'cpu', 99, 'm-2', 'critical', null),
      (now() - interval '2 hours', 'ram', 95, 'm-1', 'critical', null),
      (now() - interval '2 hours', 'swap', 85, 'm-1', 'warning', null),
      (now() - interval '3 hours', 'disk', 92, 'm-1', 'warning', '/dev/sda1'),
      (now() - interval '3 hours', 'disk', 92, 'm-1', 'warning', '/dev/other'),
      (now() - interval '4 hours', 'block_device', 61, 'm-1', 'warning', 'sda');
  )");
  const std::string oidc = Bearer();
  const std::string analytics = "/api/analytics/m-1";

  // Each call of series() overwrites it, so checks of the raw text must come before the next
  // series is read.
  std::string body;  // of the last series read
  auto series = [&](const std::string& route) {
    auto r = Call("GET", analytics + route, oidc);
    EXPECT_EQ(r.status, 200) << route << ": " << r.body.substr(0, 300);
    EXPECT_EQ(r.content_type, kJsonContent);
    body = r.body;
    return ParseArray(r.body);
  };
  // Strict, so two points with the same time fail; a list of none or one passes.
  auto ascending = [](const boost::json::array& points) {
    for (std::size_t i = 1; i < points.size(); ++i) {
      if (!(TimeOf(points[i - 1]) < TimeOf(points[i]))) return false;
    }
    return true;
  };

  auto cpu = series("/cpu");
  ASSERT_EQ(cpu.size(), 672u);
  EXPECT_TRUE(ascending(cpu));
  // The mean of 10 and 30 is 20. The cores come out by name although cpu1 was inserted first.
  EXPECT_TRUE(body.ends_with(R"(,"temperature":40.5,"avgAllCores":20,"individualCores":{"cpu0":10,"cpu1":30}}])"
                             "\n"))
      << body.substr(body.size() - 200);
  const auto& point = cpu.front().as_object();
  EXPECT_EQ(point.begin()->key(), "timestamp");
  EXPECT_DOUBLE_EQ(point.at("temperature").to_number<double>(), 40.5);
  EXPECT_DOUBLE_EQ(point.at("avgAllCores").to_number<double>(), 20);

  auto memory = series("/memory");
  ASSERT_EQ(memory.size(), 672u);
  EXPECT_TRUE(ascending(memory));
  int without_total = 0;
  for (const auto& m : memory) {
    // 256 of 1024 is 25 percent. Where the total is 0 the route gives 0 instead of dividing by it.
    // Swap is 1 of 3 at every point.
    double ram = m.at("ram").to_number<double>();
    if (ram == 0) {
      ++without_total;
    } else {
      EXPECT_DOUBLE_EQ(ram, 25);
    }
    EXPECT_NEAR(m.at("swap").to_number<double>(), 33.3333, 1e-4);
  }
  // The points 0, 10, 20 up to 670 have no total, which makes 68.
  EXPECT_EQ(without_total, 68);

  auto disk = series("/disk");
  ASSERT_EQ(disk.size(), 672u);
  EXPECT_TRUE(ascending(disk));
  // 50 of 200 is 25 percent; a partition with a total of 0 is reported as 0 and not dropped.
  EXPECT_TRUE(body.ends_with(R"(Z","individualDisks":{"/dev/sda1":25,"/dev/sdb1":0}}])"
                             "\n"))
      << body.substr(0, 200);

  auto devices = series("/block-device");
  // The 100 points without a temperature for sda are left out entirely: 672 - 100. The
  // temperatures of loop0, whose capacity is 0, and of sdb, which belongs to m-2, do not bring
  // them back.
  ASSERT_EQ(devices.size(), 572u);
  EXPECT_TRUE(ascending(devices));
  // Temperatures are stored in thousandths of a degree, so 35500 is 35.5 and 60000 is 60. A
  // missing critical limit is sent as 0.
  EXPECT_TRUE(body.ends_with(R"(Z","individualDevices":{"sda":{"current":35.5,"warning":60,"critical":0}}}])"
                             "\n"))
      << body.substr(0, 200);

  auto cpu_alerts = Call("GET", analytics + "/cpu/alerts", oidc);
  EXPECT_EQ(cpu_alerts.status, 200);
  auto cpu_list = ParseArray(cpu_alerts.body);
  // Those of one hour and six days ago. The one inserted as exactly seven days old is past the
  // window by the time of the request, and the fourth belongs to m-2.
  EXPECT_EQ(cpu_list.size(), 2u) << cpu_alerts.body;
  EXPECT_TRUE(
      Contains(cpu_alerts.body, R"(","measurement":"cpu","value":91.5,"severity":"critical","identifier":null})"))
      << cpu_alerts.body;
  auto memory_alerts = Call("GET", analytics + "/memory/alerts", oidc).body;
  EXPECT_TRUE(memory_alerts.starts_with(R"({"ram":[{"timestamp":")")) << memory_alerts;
  EXPECT_TRUE(Contains(memory_alerts, R"("value":95,"severity":"critical","identifier":null}],"swap":[{"timestamp":")"))
      << memory_alerts;
  auto disk_alerts = Call("GET", analytics + "/disk/alerts", oidc).body;
  // The keys are the server's partitions, sorted by name, with an empty list for one without
  // alerts. The alert for /dev/other has no partition here and is left out, unlike in the list of
  // recent alerts.
  EXPECT_TRUE(disk_alerts.starts_with(R"({"/dev/sda1":[{"timestamp":")")) << disk_alerts;
  EXPECT_TRUE(disk_alerts.ends_with(R"("identifier":"/dev/sda1"}],"/dev/sdb1":[]})"
                                    "\n"))
      << disk_alerts;
  auto device_alerts = Call("GET", analytics + "/block-device/alerts", oidc).body;
  // loop0 has a key here although the temperature series leaves it out.
  EXPECT_TRUE(device_alerts.starts_with(R"({"loop0":[],"sda":[{"timestamp":")")) << device_alerts;

  // A server without measurements or partitions, with one device and one processor alert.
  struct Empty {
    std::string route, body;
  } empty[] = {{"/cpu", "[]\n"},
               {"/memory", "[]\n"},
               {"/disk", "[]\n"},
               {"/block-device", "[]\n"},
               {"/memory/alerts", R"({"ram":[],"swap":[]})"
                                  "\n"},
               {"/disk/alerts", "{}\n"},
               {"/block-device/alerts", R"({"sdb":[]})"
                                        "\n"}};
  // The sdb measurements seeded above hang on data points of m-1, so m-2 has the device but no
  // series. Its alert answers still have their keys, with empty lists.
  for (const auto& e : empty) EXPECT_EQ(Call("GET", "/api/analytics/m-2" + e.route, oidc).body, e.body) << e.route;
  EXPECT_EQ(ParseArray(Call("GET", "/api/analytics/m-2/cpu/alerts", oidc).body).size(), 1u);

  EXPECT_EQ(Call("GET", "/api/analytics/m-1/cpu", "").status, 401);
  // The token is checked before the server is looked up, so without one the answer does not tell
  // whether the id exists.
  EXPECT_EQ(Call("GET", "/api/analytics/m-none/cpu", "").status, 401);
  auto unknown = Call("GET", "/api/analytics/m-none/cpu", oidc);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"message\":\"Server not found\"}\n");
  // This 404 has a JSON body but no content type, and the test pins that down.
  EXPECT_EQ(unknown.content_type, "");
  EXPECT_EQ(Call("POST", "/api/analytics/m-1/cpu", oidc).status, 405);
}

// The program and PostgreSQL in zones other than UTC: the program's TZ, and a database time
// zone whose summer time began three days ago, so that a calendar week there is 167 hours.
class TimeZoneE2E : public OperationsE2E {
 protected:
  // The base SetUp is not called; the server is started here instead. PostgreSQL applies a
  // database's time zone only to sessions opened afterwards, so the change must come before the
  // server connects.
  void SetUp() override {
    zone_ = ZoneWithRecentChange();
    db_.Exec("do $$ begin execute format('alter database %I set timezone to %L', current_database(), '" + zone_ +
             "'); end $$");
    auto env = test::ServerEnvironment(db_, idp_, relay_);
    // This zone is offset from UTC by a number of hours and a half, so local time leaking into an
    // answer would shift the minutes as well as the hour.
    env["TZ"] = "America/St_Johns";
    server_ = std::make_unique<test::ServerProcess>(env);
    ASSERT_TRUE(RefreshAtStartEnded()) << "the refresh at start did not end";
  }

  // "AAA0BBB,J<start>/0,J<end>/0": UTC, and one hour ahead from 00:00 of the day three days ago
  // for ten days. Julian days count 1 to 365 and skip 29 February.
  static std::string ZoneWithRecentChange() {
    using namespace std::chrono;
    // The day is taken in UTC, which is the zone's own time until the change, so the change lies
    // between three and four days back.
    const year_month_day start{floor<days>(system_clock::now() - days(3))};
    int julian = static_cast<int>((sys_days(start) - sys_days(start.year() / January / 1)).count()) + 1;
    // From 1 March of a leap year the day number is one too high for this format: 1 March is day
    // 61 of the year but J60.
    if (start.year().is_leap() && start.month() > February) --julian;
    // 29 February has no number of its own in this format, so the change moves to the day before,
    // J59.
    if (start.month() == February && start.day() == day(29)) julian = 59;
    // Ten days later, wrapping at the end of the year: 100 gives 110, 355 gives 365, and 360 gives
    // 5. The summer time therefore covers the present whenever the test runs.
    const int end = (julian + 9) % 365 + 1;
    return "AAA0BBB,J" + std::to_string(julian) + "/0,J" + std::to_string(end) + "/0";
  }

  // Kept because the test's own SQL names the zone explicitly; computing it a second time could
  // give another value if midnight UTC passed in between.
  std::string zone_;
};

TEST_F(TimeZoneE2E, SevenDaysAreSevenTimesTwentyFourHoursAndTimesAreUtc) {
  // The zone does what the test needs: its last week is an hour short.
  ASSERT_EQ(Scalar("select round(extract(epoch from now() - ((now() at time zone '" + zone_ +
                   "') - interval '7 days') at time zone '" + zone_ + "') / 3600)"),
            "167");
  // The row 167.5 hours old tells the two meanings of a week apart: it is inside seven times 24
  // hours but outside this zone's calendar week of 167 hours. The row 168.5 hours old is outside
  // both.
  InsertServer("m-1", "alpha");
  db_.Exec(R"(
    insert into data_point (id, "timestamp", server_id, ram_used, ram_total, ram_available, swap_used, swap_total,
      swap_available, cpu_temperature)
    values ('inside', now() - interval '167 hours 30 minutes', 'm-1', 1, 4, 3, 1, 2, 1, 40),
           ('outside', now() - interval '168 hours 30 minutes', 'm-1', 1, 4, 3, 1, 2, 1, 40);
    insert into cpu_data_point (usage, cpu_id, data_point_id, "timestamp") select 10, 'cpu0', id, "timestamp"
    from data_point;
    insert into disk_data_point (available, total, used, partition, data_point_id, "timestamp")
    select 1, 2, 1, '/dev/sda1', id, "timestamp" from data_point;
    insert into block_devices (server_id, name, capacity, warning_temperature, critical_temperature)
    values ('m-1', 'sda', 1000, 60000, 70000);
    insert into block_device_data_point (device, temperature, power_on_time, power_cycle_count, data_point_id,
      "timestamp")
    select 'sda', 35000, 1, 1, id, "timestamp" from data_point;
    insert into alerts ("timestamp", measurement, value, server_id, severity, identifier) values
      (now() - interval '167 hours 30 minutes', 'cpu', 91, 'm-1', 'critical', null),
      (now() - interval '168 hours 30 minutes', 'cpu', 92, 'm-1', 'critical', null);
    insert into log_entries ("timestamp", message, server_id) values ('2026-03-29 01:30:00.25+00', 'upgraded', 'm-1');
  )");
  // The expected time is written out by PostgreSQL explicitly in UTC, so it does not depend on the
  // session's zone.
  const std::string inside = Scalar(
      "select to_char(\"timestamp\" at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') from data_point "
      "where id = 'inside'");
  const std::string oidc = Bearer();

  // These routes answer with a plain array, so one loop can check them all; the alert routes that
  // group by kind or name answer with an object.
  for (const char* route : {"/cpu", "/memory", "/disk", "/block-device", "/cpu/alerts"}) {
    auto r = Call("GET", std::string("/api/analytics/m-1") + route, oidc);
    EXPECT_EQ(r.status, 200) << route;
    auto points = ParseArray(r.body);
    // None would mean that the window was a calendar week, and two that it reached beyond 168
    // hours.
    ASSERT_EQ(points.size(), 1u) << route << ": " << r.body;
    std::string time(points[0].at("timestamp").as_string());
    // The fraction is written without trailing zeros.
    EXPECT_TRUE(time.ends_with("Z")) << route << ": " << time;
    // The first 19 characters run from the year to the seconds. The fraction is left out because
    // the two texts write it with different numbers of digits.
    EXPECT_EQ(time.substr(0, 19), inside.substr(0, 19)) << route;
  }
  auto log = Call("GET", Server("m-1") + "/log", oidc);
  // The row was inserted with an explicit UTC offset, so the same clock time must come back
  // whatever the zones of the program and the database.
  EXPECT_EQ(log.body, "[{\"timestamp\":\"2026-03-29T01:30:00.25Z\",\"message\":\"upgraded\"}]\n");
}

}  // namespace
}  // namespace orlane
