// The audit log, the read-only role and the paired apps against the real program: what a change
// leaves in the log (and never: a token), what a reader may do, and how revoking an app ends its
// access at once.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

#include "support/api_server_test.h"
#include "support/simulated_fleet.h"

namespace orlane {
namespace {

// Checks, over HTTP against a running server and its database, that changes leave the right audit
// entries and that access rules hold. Each test seeds rows through SQL or the fixture's insert
// helpers, sends requests as the operator, a read-only account or an app, then reads the outcome
// back through the audit endpoint and SQL. The API gives one view, while SQL covers stored columns
// and tokens. Entries come back newest first, so the order of the requests decides the index at
// which each expectation is looked up.
constexpr const char* kAppToken = "audit-app-token-0123456789abcdefghijkl";

class AuditE2E : public test::ApiServerTest {
 protected:
  // The body has to be a JSON object. The list of paired apps is an array, so its test parses that
  // body directly.
  boost::json::object Json(const test::SimpleResponse& answer) {
    EXPECT_EQ(answer.content_type, test::kJsonContent) << answer.body;
    return boost::json::parse(answer.body).as_object();
  }
  // The query must bring its own leading "?". The log is read as the operator, and these reads add
  // no entries, so calling this does not disturb later counts.
  boost::json::array Entries(const std::string& query = "") {
    auto answer = Call("GET", "/api/management/audit" + query, Bearer());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json(answer).at("entries").as_array();
  }
  // Anything but a string, null included, becomes "", so comparing with "" accepts a field that is
  // null as well as one that is empty.
  static std::string Text(const boost::json::value& v) { return v.is_string() ? v.as_string().c_str() : ""; }
};

TEST_F(AuditE2E, ChangesAreRecordedWithTheirCallerServerAndOutcomeButNoSecret) {
  testing::SimulatedFleet fleet(FleetOptions(1));
  const testing::SimulatedAgent& agent = fleet.Agent(0);
  InsertAgent(agent);
  // The row is inserted directly, with no pairing request, so the log holds only the changes
  // below. The database assigns the id, which the subject check later has to look up.
  db_.Exec(std::string("insert into pavilo_token (token, device_name) values ('") + kAppToken + "', 'Pixel')");
  const std::string server = "/api/management/server/" + agent.machine_id;

  struct Change {
    // The status serves twice: as the answer the caller must get and as the value the entry must
    // record. The outcome follows it here: 204 is "ok", 202 is "accepted" because the work goes on
    // after the answer, 400 is "refused".
    std::string method, path, authorization, body;
    int status;
    std::string action, summary, outcome;
  } changes[] = {
      {"PUT", server, Bearer(), R"({"serverName":"web","billingPeriod":2,"cost":4.5})", 204, "server.update",
       R"(name "web", billing period 2, cost 4.5)", "ok"},
      {"POST", server + "/execute", Bearer(), R"("nothing")", 400, "server.command", "unknown command", "refused"},
      {"PUT", server + "/package/transaction", Bearer(), R"({"install":["htop","curl"],"update":true})", 202,
       "package.transaction", "update, install 2", "accepted"},
      {"PUT", server + "/systemctl/ufw.service/restart", Bearer(), "", 204, "unit.restart", "unit ufw.service", "ok"},
      {"PUT", "/api/pavilo/server/" + agent.machine_id + "/packages/remove", std::string("Bearer ") + kAppToken,
       R"(["htop"])", 202, "package.transaction", "remove 1", "accepted"},
      {"DELETE", server + "/auto-update", std::string("Bearer ") + kAppToken, "", 204, "auto-update.disable", "", "ok"},
  };
  for (const Change& c : changes) {
    EXPECT_EQ(Call(c.method, c.path, c.authorization, c.body).status, c.status) << c.method << " " << c.path;
    // A server runs one package transaction at a time: the next change waits for this one to end.
    if (c.status == 202) {
      EXPECT_TRUE(Eventually([&] { return Json(Call("GET", server, Bearer())).at("status").as_int64() == 0; }))
          << "the transaction of " << c.path << " to end";
    }
  }
  // Reads are not changes.
  EXPECT_EQ(Call("GET", server, Bearer()).status, 200);

  auto entries = Entries("?server=" + agent.machine_id);
  // Fatal because the loop indexes entries by position. The exact count also shows that the status
  // polls and the GET above left nothing in the log.
  ASSERT_EQ(entries.size(), std::size(changes));
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    // With six changes, entry 0 is compared with changes[5], the auto-update removal, and entry 5
    // with changes[0], the server update.
    const Change& c = changes[std::size(changes) - 1 - i];  // newest first
    const auto& e = entries[i].as_object();
    SCOPED_TRACE(c.action);
    EXPECT_EQ(Text(e.at("action")), c.action);
    EXPECT_EQ(Text(e.at("summary")), c.summary);
    EXPECT_EQ(e.at("status").as_int64(), c.status);
    EXPECT_EQ(Text(e.at("outcome")), c.outcome);
    EXPECT_EQ(Text(e.at("serverId")), agent.machine_id);
    EXPECT_EQ(Text(e.at("hostname")), agent.hostname);
    EXPECT_FALSE(Text(e.at("time")).empty());
    // The caller is told by comparing header values, which relies on Bearer() returning the same
    // string on every call in the test.
    const bool by_app = c.authorization != Bearer();
    EXPECT_EQ(Text(e.at("actorKind")), by_app ? "app" : "operator");
    EXPECT_EQ(Text(e.at("actorName")), by_app ? "Pixel" : "");
    EXPECT_EQ(Text(e.at("actorSubject")),
              by_app ? "app:" + Scalar("select id from pavilo_token where device_name = 'Pixel'")
                     : std::string("client:orlane-server"));
  }

  // Casting whole rows to text searches every column, including any that the API does not return.
  const std::string everything = Scalar("select string_agg(audit_log::text, ' ') from audit_log");
  // The bare token is searched for, without the scheme, so a copy is found whether or not the rest
  // of the header was stored with it.
  EXPECT_FALSE(test::Contains(everything, OidcToken()));
  EXPECT_FALSE(test::Contains(everything, kAppToken));
  EXPECT_FALSE(test::Contains(everything, "htop")) << "package names are counted, not listed";
}

// Tag and group changes name what they changed by counts and the group's name, never the tags
// themselves; a change refused by its handler is recorded as refused.
TEST_F(AuditE2E, TagAndGroupChangesAreRecordedWithCountsNotTags) {
  InsertServer("m-1", "one");
  InsertServer("m-2", "two");
  // An empty server is expected where the change is not addressed to one server in its path, even
  // when its body lists machine ids.
  struct Change {
    std::string method, path, body;
    int status;
    std::string action, summary, server;
  } changes[] = {
      {"PUT", "/api/management/server/m-1/tags", R"({"set":[{"key":"env","value":"secret-prod"}],"remove":["a","b"]})",
       200, "tags.set", "set 1, remove 2", "m-1"},
      {"PUT", "/api/management/tags", R"({"machineIds":["m-1","m-2"],"set":[{"key":"role","value":"web"}]})", 204,
       "tags.set-many", "servers 2, set 1, remove 0", ""},
      {"PUT", "/api/management/tags", R"({"machineIds":["m-9"],"set":[{"key":"role","value":"web"}]})", 400,
       "tags.set-many", "servers 1, set 1, remove 0", ""},
      {"POST", "/api/management/groups", R"({"name":"Web","allOf":[{"key":"role","value":"web"}]})", 201,
       "group.create", R"(name "Web", all of 1, any of 0, none of 0)", ""},
  };
  // The third change differs from the second in naming only m-9, which was never inserted. Its 400
  // must still be logged, with the one requested server counted.
  for (const Change& c : changes) {
    EXPECT_EQ(Call(c.method, c.path, Bearer(), c.body).status, c.status) << c.method << " " << c.path;
  }
  // Read before the delete, since the row that maps the name to the id is gone afterwards.
  const std::string id = Scalar("select id from server_groups where name = 'Web'");
  EXPECT_EQ(Call("DELETE", "/api/management/groups/" + id, Bearer()).status, 204);

  auto entries = Entries();
  ASSERT_EQ(entries.size(), std::size(changes) + 1);
  EXPECT_EQ(Text(entries[0].at("action")), "group.delete");
  EXPECT_EQ(Text(entries[0].at("summary")), "group " + id);
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    const Change& c = changes[std::size(changes) - 1 - i];
    // Shifted by one because entry 0 is the group's deletion, sent after the loop: entry 1 matches
    // changes[3], the group's creation.
    const auto& e = entries[i + 1].as_object();
    SCOPED_TRACE(c.action);
    EXPECT_EQ(Text(e.at("action")), c.action);
    EXPECT_EQ(Text(e.at("summary")), c.summary);
    EXPECT_EQ(e.at("status").as_int64(), c.status);
    EXPECT_EQ(Text(e.at("serverId")), c.server);
  }
  EXPECT_FALSE(test::Contains(Scalar("select string_agg(audit_log::text, ' ') from audit_log"), "secret-prod"));
}

TEST_F(AuditE2E, PagesWithACursorAndRefusesMalformedFilters) {
  // Row i gets actor i % 2 and server i % 3, so the filters overlap in a known way, and the number
  // in the action shows the insertion order.
  db_.Exec(
      "insert into audit_log (actor_kind, actor_subject, actor_name, action, server_id, status, outcome) "
      "select 'operator', 'user-' || (i % 2), 'name-' || (i % 2), 'action-' || i, 'm-' || (i % 3), 204, 'ok' "
      "from generate_series(1, 7) i");
  auto page = Json(Call("GET", "/api/management/audit?limit=3", Bearer()));
  ASSERT_EQ(page.at("entries").as_array().size(), 3U);
  EXPECT_EQ(Text(page.at("entries").as_array()[0].at("action")), "action-7");
  ASSERT_TRUE(page.at("next").is_int64());
  // The cursor is exclusive: the first page held 7, 6 and 5, so this one starts at 4. Only four
  // rows remain for a limit of five, hence the null "next". The limit may change between pages.
  auto rest =
      Json(Call("GET", "/api/management/audit?limit=5&before=" + std::to_string(page.at("next").as_int64()), Bearer()));
  ASSERT_EQ(rest.at("entries").as_array().size(), 4U);
  EXPECT_EQ(Text(rest.at("entries").as_array()[0].at("action")), "action-4");
  EXPECT_TRUE(rest.at("next").is_null());

  // Actor user-1 has the odd rows 1, 3, 5 and 7, and server m-1 has 1, 4 and 7. The filter matches
  // the actor's subject, as the names read "name-1".
  EXPECT_EQ(Entries("?actor=user-1&server=m-1").size(), 2U);  // 1 and 7
  EXPECT_EQ(Entries("?action=action-5").size(), 1U);
  EXPECT_EQ(Entries("?from=2000-01-01T00:00:00Z&to=2000-01-02T00:00:00Z").size(), 0U);
  // A limit too large for a 64-bit integer is still accepted and returns all the rows, while zero,
  // negative and non-numeric limits below are refused.
  EXPECT_EQ(Entries("?limit=100000000000000000000000").size(), 7U);

  for (const char* query : {"limit=0", "limit=-1", "limit=ten", "before=0", "before=x", "from=yesterday",
                            "to=2026-13-01T00:00:00Z", "actor=a%0Ab"}) {
    auto answer = Call("GET", std::string("/api/management/audit?") + query, Bearer());
    EXPECT_EQ(answer.status, 400) << query;
    // Takes the characters before "=", so "limit=0" gives "limit", the name the message must
    // contain. Each query in the list therefore needs an "=".
    std::string name(query, std::string_view(query).find('='));
    EXPECT_EQ(answer.body, "{\"message\":\"Invalid " + name + "\"}\n") << query;
  }
}

TEST_F(AuditE2E, AReaderReadsButIsRefusedAChangeBeforeItsHandler) {
  const std::string reader = "Bearer " + idp_.ReaderAccessToken();
  InsertServer("m-1", "one");
  auto me = Json(Call("GET", "/api/management/me", reader));
  EXPECT_EQ(me.at("operator"), false);
  EXPECT_EQ(Text(me.at("subject")), "client:orlane-reader");
  EXPECT_EQ(Json(Call("GET", "/api/management/me", Bearer())).at("operator"), true);

  EXPECT_EQ(Call("GET", "/api/management/server/m-1", reader).status, 200);
  // The handler would refuse this body with 400: the refusal comes before it.
  auto refused = Call("PUT", "/api/management/server/m-1", reader, "{");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"message\":\"This account may only read\"}\n");
  EXPECT_EQ(refused.content_type, test::kJsonContent);
  EXPECT_EQ(Scalar("select server_name from servers where machine_id = 'm-1'"), "name");
  // A refusal for lack of rights leaves no entry, unlike a 400 from a handler, which is recorded
  // as refused.
  EXPECT_EQ(Scalar("select count(*) from audit_log"), "0");
}

TEST_F(AuditE2E, PairedAppsAreListedWithoutTokensAndARevokedOneIsRefusedAtOnce) {
  InsertServer("m-1", "one");
  db_.Exec(
      "insert into pavilo_token (token, device_name, expires_at) values ('pending-0123456789abcdefghijklmnopq', "
      "null, now() + interval '5 minutes')");
  // The app pairs as it does from the QR code; a failed attempt is not recorded.
  EXPECT_EQ(Call("POST", "/api/pavilo/login?token=wrong", "", R"({"token":"x","deviceName":"Evil"})").status, 400);
  // Two tokens are involved: the pending one in the query admits the pairing, and the one in this
  // body is what the app presents from then on.
  const std::string body = std::string(R"({"token":")") + kAppToken + R"(","deviceName":"Tablet"})";
  ASSERT_EQ(Call("POST", "/api/pavilo/login?token=pending-0123456789abcdefghijklmnopq", "", body).status, 204);
  auto pairings = Entries("?action=app.pair");
  ASSERT_EQ(pairings.size(), 1U);
  EXPECT_EQ(Text(pairings[0].at("actorName")), "Tablet");
  EXPECT_EQ(Text(pairings[0].at("actorKind")), "app");

  auto listed = Call("GET", "/api/management/pavilo/apps", Bearer());
  ASSERT_EQ(listed.status, 200);
  EXPECT_FALSE(test::Contains(listed.body, kAppToken));
  auto apps = boost::json::parse(listed.body).as_array();
  ASSERT_EQ(apps.size(), 1U);
  EXPECT_EQ(Text(apps[0].at("deviceName")), "Tablet");
  EXPECT_FALSE(Text(apps[0].at("pairedAt")).empty());
  // Stays null after pairing alone. The app's first request with its token, below, fills it in.
  EXPECT_TRUE(apps[0].at("lastSeen").is_null());
  const std::string id = std::to_string(apps[0].at("id").as_int64());

  const std::string app = std::string("Bearer ") + kAppToken;
  EXPECT_EQ(Call("GET", "/api/management/server", app).status, 200);
  auto seen = boost::json::parse(Call("GET", "/api/management/pavilo/apps", Bearer()).body).as_array();
  EXPECT_FALSE(Text(seen[0].at("lastSeen")).empty());

  EXPECT_EQ(Call("DELETE", "/api/management/pavilo/apps/" + id, "Bearer " + idp_.ReaderAccessToken()).status, 403);
  EXPECT_EQ(Call("DELETE", "/api/management/pavilo/apps/" + id, Bearer()).status, 204);
  // Sent straight after the revocation with no waiting, on both path prefixes, so a token still
  // accepted for a short while would fail here.
  EXPECT_EQ(Call("GET", "/api/pavilo/server/m-1/statistics", app).status, 401);
  EXPECT_EQ(Call("GET", "/api/management/server", app).status, 401);
  // The id just revoked, zero, a non-number and a number beyond 64 bits must all get the same 404,
  // not a decoding or server error.
  for (const std::string& unknown : {id, std::string("0"), std::string("abc"), std::string("99999999999999999999")}) {
    auto again = Call("DELETE", "/api/management/pavilo/apps/" + unknown, Bearer());
    EXPECT_EQ(again.status, 404) << unknown;
    EXPECT_EQ(again.body, "{\"message\":\"App not found\"}\n");
  }
  auto revocations = Entries("?action=app.revoke");
  // The reader's 403 above is not among them.
  ASSERT_EQ(revocations.size(), 5U);  // the revocation and the four refusals after it
  // The oldest entry is last, so back() is the successful revocation and front() the latest 404.
  // The summary keeps the device name although the app is no longer paired.
  EXPECT_EQ(Text(revocations.back().at("summary")), "app " + id + ": Tablet");
  EXPECT_EQ(revocations.back().at("status").as_int64(), 204);
  EXPECT_EQ(revocations.front().at("status").as_int64(), 404);
}

TEST_F(AuditE2E, AFailedAuditWriteIsLoggedAndTheChangeStillAnswered) {
  InsertServer("m-1", "one");
  // With the table renamed, the server's insert fails while the rest of the database works. The
  // check before the rename back is non-fatal, so a failure there cannot leave the table under the
  // other name.
  db_.Exec("alter table audit_log rename to audit_log_away");
  EXPECT_EQ(Call("PUT", "/api/management/server/m-1/auto-update", Bearer()).status, 204);
  db_.Exec("alter table audit_log_away rename to audit_log");
  EXPECT_EQ(Scalar("select auto_update from servers where machine_id = 'm-1'"), "t");
  // Polled because the log line may be seen only after the answer has arrived. All three texts
  // must be in the same line, which ties the error to this change.
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& line : server_->Logs()) {
      if (test::Contains(line, "level=ERROR") && test::Contains(line, "Failed to write audit entry") &&
          test::Contains(line, "action=auto-update.enable"))
        return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace orlane
