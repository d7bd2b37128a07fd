/*
 * Runs the audit log and paired-app queries against a real database and checks what callers see.
 * The tests insert rows through the store functions or plain SQL, then move timestamps back with
 * SQL updates, so age rules are exercised without waiting. Store calls return awaitables that the
 * fixture's Run drives to completion on the shared pool_, while db_ executes raw SQL beside them
 * to set up and inspect rows. The retention setting is tested apart, through the environment
 * alone.
 */
#include <gtest/gtest.h>

#include <functional>

#include "background/cleanup.h"
#include "database/audit.h"
#include "database/pavilo.h"
#include "store_fixture.h"
#include "support/scoped_env.h"

namespace orlane::database {
namespace {

using AuditStoreTest = StoreTest;

// Builds an entry whose name derives from its subject, "alice" giving "alice-name", so a filter
// can match either one separately. The name is built from e.ActorSubject because subject has
// already been moved from. Without a server the hostname is null too.
AuditEntry Entry(std::string action, std::string subject, std::optional<std::string> server) {
  AuditEntry e;
  e.ActorKind = "operator";
  e.ActorSubject = std::move(subject);
  e.ActorName = e.ActorSubject + "-name";
  e.Action = std::move(action);
  e.ServerId = server;
  e.Hostname = server ? std::optional<std::string>(*server + ".example") : std::nullopt;
  e.Status = 204;
  e.Outcome = "ok";
  return e;
}

// The actions of a page, newest first, and its cursor.
std::string Actions(const util::Result<AuditPage>& page) {
  // A failed query becomes text, so the comparison in the caller fails and shows the message.
  if (!page) return "error: " + page.error().Message();
  std::string out;
  for (const AuditEntry& e : page->entries) out += (out.empty() ? "" : "|") + e.Action;
  return out + (page->next ? " next" : "");
}

TEST_F(AuditStoreTest, FiltersAndPagesNewestFirstByCursor) {
  // Entries 1 to 6; the first two are back-dated by two days.
  const AuditEntry entries[] = {Entry("a1", "alice", "m1"), Entry("a2", "bob", "m2"),
                                Entry("a3", "alice", "m1"), Entry("a4", "bob", std::nullopt),
                                Entry("a5", "alice", "m2"), Entry("a6", "carol", "m1")};
  // Inserted one by one, so that ids rise in the order a1 to a6; the cursor cases count on this.
  for (const AuditEntry& e : entries) ASSERT_TRUE(Run(InsertAuditEntry(*pool_, e)));
  db_.Exec("update audit_log set at = now() - interval '2 days' where action in ('a1', 'a2')");
  auto ids = Run(pool_->Query("select min(id) as first from audit_log"));
  // The lowest id is read back instead of assumed to be 1. The cases add offsets to it, which
  // needs the six ids to be consecutive.
  const std::int64_t first = *(*ids)[0].Get<std::int64_t>("first");
  // The database's clock, the same one that back-dated the rows, so the time bounds don't depend
  // on the test machine's clock.
  auto now = *util::ParseTime(db_.Scalar("select now()"));

  struct Case {
    const char* name;
    std::function<void(AuditFilter&)> narrow;
    std::string expected;
  } cases[] = {
      {"everything", [](AuditFilter&) {}, "a6|a5|a4|a3|a2|a1"},
      {"a page of two", [](AuditFilter& f) { f.limit = 2; }, "a6|a5 next"},
      {"the page after a cursor",
       [&](AuditFilter& f) {
         // The cursor is exclusive: first + 4 is the id of a5, so the page starts at a4. With a2
         // and a1 still left, a next cursor is expected.
         f.before = first + 4;
         f.limit = 2;
       },
       "a4|a3 next"},
      {"the last page",
       [&](AuditFilter& f) {
         // first + 2 is a3, leaving exactly two rows for a limit of two. A full page must not
         // report a next cursor when nothing follows it.
         f.before = first + 2;
         f.limit = 2;
       },
       "a2|a1"},
      {"one server", [](AuditFilter& f) { f.server_id = "m1"; }, "a6|a3|a1"},
      {"an actor by subject", [](AuditFilter& f) { f.actor = "bob"; }, "a4|a2"},
      {"an actor by name", [](AuditFilter& f) { f.actor = "carol-name"; }, "a6"},
      {"an action", [](AuditFilter& f) { f.action = "a3"; }, "a3"},
      {"from, inclusive", [&](AuditFilter& f) { f.from = now - std::chrono::hours(1); }, "a6|a5|a4|a3"},
      {"to, exclusive", [&](AuditFilter& f) { f.to = now - std::chrono::hours(1); }, "a2|a1"},
      {"server and actor together",
       [](AuditFilter& f) {
         f.server_id = "m2";
         f.actor = "alice";
       },
       "a5"},
      {"nothing matches", [](AuditFilter& f) { f.server_id = "m9"; }, ""},
  };
  for (const Case& c : cases) {
    AuditFilter filter;
    c.narrow(filter);
    EXPECT_EQ(Actions(Run(ListAuditEntries(*pool_, filter))), c.expected) << c.name;
  }

  AuditFilter a4;
  a4.action = "a4";
  auto page = Run(ListAuditEntries(*pool_, a4));
  ASSERT_TRUE(page && page->entries.size() == 1);
  EXPECT_EQ(page->entries[0].ServerId, std::nullopt);
  EXPECT_GE(page->entries[0].Time, now - std::chrono::minutes(1));
  // Position 1 is right after the opening brace: id has to be the first key.
  EXPECT_EQ(util::ToJson(page->entries[0]).find("\"id\":"), 1U);
}

TEST_F(AuditStoreTest, CleanupDeletesEntriesPastTheRetentionInBatches) {
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(Run(InsertAuditEntry(*pool_, Entry("old", "alice", "m1"))));
  ASSERT_TRUE(Run(InsertAuditEntry(*pool_, Entry("recent", "alice", "m1"))));
  db_.Exec("update audit_log set at = now() - interval '31 days' where action = 'old'");
  // Written in SQL to set the time directly. At 29 days the row survives a retention of 30 and
  // falls to one of 28.
  db_.Exec(
      "insert into audit_log (at, actor_kind, actor_subject, action, status, outcome) "
      "values (now() - interval '29 days', 'operator', 'alice', 'within', 204, 'ok')");

  // Seven old rows in batches of 3 take rounds of 3, 3 and 1; the result is the total over the
  // batches, not the size of the last.
  auto deleted = Run(DeleteOldAuditEntries(*pool_, 30, 3));
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(*deleted, 7);
  EXPECT_EQ(db_.Scalar("select string_agg(action, ',' order by id) from audit_log"), "recent,within");

  // The nightly job applies the retention it was given.
  Run(background::CleanupJob{pool_, 28}.Run());
  EXPECT_EQ(db_.Scalar("select string_agg(action, ',' order by id) from audit_log"), "recent");
}

TEST(AuditRetentionSetting, DefaultsToAYearAndRefusesWhatIsNotADayCount) {
  struct Case {
    const char* value;
    // The accepted range includes both its ends, 1 and 100000; 0 and 100001 lie just outside.
    std::optional<std::int64_t> days;  // nullopt: refused
  } cases[] = {{"", 365},
               {"1", 1},
               {"100000", 100000},
               {"0", std::nullopt},
               {"-3", std::nullopt},
               {"100001", std::nullopt},
               {"a year", std::nullopt}};
  for (const Case& c : cases) {
    test::ScopedEnv env{{"AUDIT_LOG_RETENTION_DAYS", c.value}};
    auto days = background::AuditRetentionDaysFromEnvironment();
    if (c.days) {
      ASSERT_TRUE(days) << c.value;
      EXPECT_EQ(*days, *c.days) << c.value;
    } else {
      ASSERT_FALSE(days) << c.value;
      EXPECT_EQ(days.error().Message(), std::string("invalid AUDIT_LOG_RETENTION_DAYS: ") + c.value);
    }
  }
}

TEST_F(AuditStoreTest, PairedAppsAreNamedByIdAndMarkedSeenAtMostOncePerMinute) {
  // The first row is paired: it has a device name and no expiry. The second has no name yet and
  // still expires.
  db_.Exec(
      "insert into pavilo_token (token, device_name, expires_at) values "
      "('app-one-0123456789abcdefghijklmnop', 'Pixel', null), ('pending-0123456789abcdefghijklmnop', null, "
      "now() + interval '5 minutes')");
  auto apps = Run(GetPairedApps(*pool_));
  ASSERT_TRUE(apps && apps->size() == 1);
  EXPECT_EQ((*apps)[0].DeviceName, "Pixel");
  EXPECT_EQ((*apps)[0].LastSeen, std::nullopt);
  // The list must not leak the token; searching for its beginning also catches a shortened form.
  EXPECT_EQ(util::ToJson(*apps).find("app-one"), std::string::npos);

  EXPECT_FALSE(Run(FindPairedApp(*pool_, "pending-0123456789abcdefghijklmnop")));
  auto found = Run(FindPairedApp(*pool_, "app-one-0123456789abcdefghijklmnop"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Id, (*apps)[0].Id);
  // The successful lookup above also wrote last_seen_at, which was null until then.
  const std::string seen = db_.Scalar("select last_seen_at from pavilo_token where device_name = 'Pixel'");
  EXPECT_FALSE(seen.empty());
  Run(FindPairedApp(*pool_, "app-one-0123456789abcdefghijklmnop"));
  EXPECT_EQ(db_.Scalar("select last_seen_at from pavilo_token where device_name = 'Pixel'"), seen);
  // 61 seconds is just past the minute, so the next lookup has to write again; the one before,
  // moments after the first, left the value unchanged.
  db_.Exec("update pavilo_token set last_seen_at = now() - interval '61 seconds' where device_name = 'Pixel'");
  Run(FindPairedApp(*pool_, "app-one-0123456789abcdefghijklmnop"));
  EXPECT_EQ(
      db_.Scalar("select last_seen_at > now() - interval '5 seconds' from pavilo_token where device_name = 'Pixel'"),
      "t");

  // A pending token is no paired app: it cannot be revoked through this.
  auto pending_id = std::stoll(db_.Scalar("select id from pavilo_token where device_name is null"));
  auto not_revoked = Run(RevokePairedApp(*pool_, pending_id));
  ASSERT_TRUE(not_revoked);
  // Two layers: the query succeeded, but no paired app had that id. An error would have failed the
  // assertion above.
  EXPECT_EQ(*not_revoked, std::nullopt);
  auto revoked = Run(RevokePairedApp(*pool_, found->Id));
  ASSERT_TRUE(revoked && revoked->has_value());
  EXPECT_EQ((*revoked)->DeviceName, "Pixel");
  EXPECT_FALSE(Run(FindPairedApp(*pool_, "app-one-0123456789abcdefghijklmnop")));
  EXPECT_FALSE(Run(CheckPairedPaviloToken(*pool_, "app-one-0123456789abcdefghijklmnop")));
  // Revoking again finds nothing and yields an empty value, not an error.
  EXPECT_EQ(*Run(RevokePairedApp(*pool_, found->Id)), std::nullopt);
}

}  // namespace
}  // namespace orlane::database
