/*
 * Runs the log, alert and pairing-token stores against a real migrated database and compares what
 * they return with what was put in. Store calls are coroutines that Run() drives on the fixture's
 * event loop; where a store function cannot show or produce a state, the tests read or set the
 * rows with plain SQL. The two token-shape tests at the end need no database, since they call pure
 * checks on strings.
 */
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "database/alerts.h"
#include "database/log.h"
#include "database/pavilo.h"
#include "database/pg/notification_hub.h"
#include "store_fixture.h"
#include "support/log_capture.h"

namespace orlane::database {
namespace {

using LogTest = StoreTest;
using AlertsTest = StoreTest;
using PaviloTest = StoreTest;

// The patterns behave as case-insensitive SQL LIKE patterns: "%SETTING%" finds "Setting", and the
// underscore in "%k_n%" stands for one character, so it matches the "kin" in "unpacking_x" and in
// "Unpacking 100% done".
TEST_F(LogTest, PagesNewestFirstAndMatchesPatterns) {
  Server a = AddServer("a");
  Server b = AddServer("b");
  util::TimePoint t0 = *util::ParseTime("2026-01-01T00:00:00Z");
  const char* lines[] = {"Setting up vim", "Unpacking 100% done", "Setting up curl", "unpacking_x"};
  // The lines are one second apart in array order, so newest first is the array read backwards.
  for (int i = 0; i < 4; ++i) Run(Log(*pool_, a, t0 + std::chrono::seconds(i), lines[i]));
  // Same time as the first line of a: it would turn up in a's pages if the query did not filter by
  // server.
  Run(Log(*pool_, b, t0, "other machine"));

  // Joins a page into one string so that both its content and its order are compared at once; an
  // empty page gives "".
  auto messages = [](const util::Result<std::vector<LogEntry>>& entries) {
    std::string out;
    for (const auto& e : *entries) out += (out.empty() ? "" : "|") + e.Message;
    return out;
  };
  // Offset and limit count from the newest entry: offset 1 with limit 2 skips "unpacking_x" and
  // returns the two after it.
  struct Case {
    std::string pattern;
    std::int64_t offset, limit;
    std::string expected;
  } cases[] = {
      {"%%", 0, 10, "unpacking_x|Setting up curl|Unpacking 100% done|Setting up vim"},
      {"%%", 1, 2, "Setting up curl|Unpacking 100% done"},
      {"%SETTING%", 0, 10, "Setting up curl|Setting up vim"},
      {"%100%%", 0, 10, "Unpacking 100% done"},
      {"%g_x%", 0, 10, "unpacking_x"},
      {"%k_n%", 0, 10, "unpacking_x|Unpacking 100% done"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messages(Run(GetLogs(*pool_, a, c.pattern, c.offset, c.limit))), c.expected) << c.pattern;
  }
  // Offset 3 of four entries leaves the oldest one, whose time is known and can be compared as
  // JSON text, including the final newline.
  auto first = Run(GetLogs(*pool_, a, "%%", 3, 1));
  EXPECT_EQ(util::ToJson(*first), "[{\"timestamp\":\"2026-01-01T00:00:00Z\",\"message\":\"Setting up vim\"}]\n");

  // Clearing takes the machine id and must leave the lines of the other server in place.
  ASSERT_TRUE(Run(ClearLogs(*pool_, "a")));
  EXPECT_EQ(messages(Run(GetLogs(*pool_, a, "%%", 0, 10))), "");
  EXPECT_EQ(messages(Run(GetLogs(*pool_, b, "%%", 0, 10))), "other machine");
  // No server row has this id, so there is nothing the entry could belong to. The test asks no
  // more than that the call completes.
  Server ghost = a;
  ghost.MachineId = "ghost";
  Run(Log(*pool_, ghost, t0, "dropped with a logged error, not returned"));
}

// Lines stored together read back as they were, in their order; a line the database cannot
// store is left out alone, with the error a single line gets.
TEST_F(LogTest, LinesStoredTogetherKeepTheirTextsAndOrder) {
  Server a = AddServer("a");
  // PostgreSQL keeps timestamps to the microsecond, so times with six decimals can be compared
  // exactly after the round trip.
  const util::TimePoint t0 = *util::ParseTime("2026-01-01T00:00:00.123456Z");
  // Quotes, backslashes, braces, commas, the word NULL and the empty string have a meaning of
  // their own in a PostgreSQL array literal; they must come back as plain text.
  const std::vector<std::string> texts = {"Unpacking \"quoted\" over (1.0) ...",
                                          "back\\slash \\\"",
                                          "{braces, and commas}",
                                          "NULL",
                                          "",
                                          "  spaced\t",
                                          "über ✓",
                                          "same time as the one before"};
  std::vector<LogLine> lines;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The last line, index 7, gets offset 6 like the one before it. Time alone cannot order these
    // two, so the ids have to follow the order of the vector.
    lines.push_back({t0 + std::chrono::microseconds(i == texts.size() - 1 ? i - 1 : i), texts[i]});
  }
  // Reads the table by id, which shows the order of insertion and does not depend on how GetLogs
  // sorts.
  auto stored = [&](const Server& server) {
    auto rows = Run(pool_->Query(R"(select message, "timestamp" from log_entries where server_id = $1 order by id)",
                                 server.MachineId));
    std::vector<LogLine> out;
    for (int i = 0; i < rows->RowCount(); ++i) {
      out.push_back({*(*rows)[i].Get<util::TimePoint>("timestamp"), *(*rows)[i].Get<std::string>("message")});
    }
    return out;
  };
  auto texts_of = [](const std::vector<LogLine>& of) {
    std::vector<std::string> out;
    for (const LogLine& line : of) out.push_back(line.message);
    return out;
  };

  Run(LogLines(*pool_, a, lines));
  std::vector<LogLine> back = stored(a);
  EXPECT_EQ(texts_of(back), texts);
  // The loop below indexes back by the positions of lines, so the sizes have to agree first.
  ASSERT_EQ(back.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(back[i].time, lines[i].time) << i;

  Server b = AddServer("b");
  // Created after the first batch, so that the count below covers the errors of the second one
  // alone.
  test::LogCapture log(logging::Level::Error);
  // The explicit length 10 keeps the text behind the zero byte; without it the string would end at
  // "nul ". PostgreSQL text can hold neither a zero byte nor \xff, which is never valid in UTF-8.
  Run(LogLines(*pool_, b,
               {{t0, "before"}, {t0, std::string("nul \0 byte", 10)}, {t0, "bad \xff byte"}, {t0, "after"}}));
  EXPECT_EQ(texts_of(stored(b)), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(log.LinesContaining("msg=\"Failed to insert log entry\"").size(), 2u);
}

TEST_F(AlertsTest, HistoryOfOneMeasurementAndIdentifier) {
  auto now = Run(pool_->Query("select now() as t, now() - interval '8 days' as old"));
  util::TimePoint t = *(*now)[0].Get<util::TimePoint>("t");
  util::TimePoint old = *(*now)[0].Get<util::TimePoint>("old");
  // Each query below has one match; the other rows miss it by identifier (/boot), age (8 days),
  // measurement or machine.
  std::vector<AlertEntry> alerts = {
      {t, "disk", 91.5f, "m1", "critical", "/"},      {t, "disk", 81.25f, "m1", "warning", "/boot"},
      {old, "disk", 99, "m1", "critical", "/"},       {t, "ram", 95, "m1", "critical", std::nullopt},
      {t, "ram", 96, "m2", "critical", std::nullopt},
  };
  for (const auto& a : alerts) ASSERT_TRUE(Run(InsertAlert(*pool_, a)));

  auto disk = Run(GetAlerts(*pool_, "m1", "disk", std::string("/")));
  ASSERT_TRUE(disk) << disk.error().Message();
  ASSERT_EQ(disk->size(), 1u);
  EXPECT_EQ((*disk)[0].Value, 91.5f);
  // No identifier has to find the rows where it is null, which a plain "= null" in SQL would never
  // do.
  auto ram = Run(GetAlerts(*pool_, "m1", "ram", std::nullopt));
  ASSERT_EQ(ram->size(), 1u);
  std::string json = util::ToJson((*ram)[0]);
  // Compared from the measurement on, because the alert's time is that of this run.
  EXPECT_EQ(json.substr(json.find("\"measurement\"")),
            "\"measurement\":\"ram\",\"value\":95,\"severity\":\"critical\",\"identifier\":null}\n");
}

TEST_F(PaviloTest, PairingLifecycle) {
  auto token = Run(CreatePaviloToken(*pool_, std::chrono::seconds(600)));
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->size(), 48u);
  EXPECT_EQ(token->find('='), std::string::npos);
  EXPECT_TRUE(Run(CheckPendingPaviloToken(*pool_, *token)));
  EXPECT_FALSE(Run(CheckPairedPaviloToken(*pool_, *token)));
  EXPECT_TRUE(Run(GetActiveTokens(*pool_))->empty());

  auto failed = Run(UpdatePaviloToken(*pool_, "never-handed-out", "app-own", "phone"));
  EXPECT_EQ(failed.error().Message(), "failed to update token");

  auto hub = pg::NotificationHub::Create(io_.get_executor(), db_.ConnectionString());
  Run([&]() -> asio::awaitable<void> {
    // Subscribed before the update: PostgreSQL delivers a notification only to sessions that are
    // already listening. Inside a coroutine the checks are EXPECT with an if, since ASSERT would
    // use a plain return.
    auto subscription = co_await hub->Subscribe(PairingChannel(*token));
    EXPECT_TRUE(subscription);
    if (subscription) {
      EXPECT_TRUE(co_await UpdatePaviloToken(*pool_, *token, "app-own", "Pixel <8>"));
      auto note = co_await subscription->Wait();
      EXPECT_TRUE(note);
      if (note) {
        EXPECT_EQ(note->payload, "Pixel <8>");
      }
    }
    hub->Close();
  }());
  // Pairing used the handed-out token up: its row is gone, the app's own token stands as paired,
  // and a second attempt with the old one fails like an unknown token.
  EXPECT_FALSE(Run(CheckPendingPaviloToken(*pool_, *token)));
  EXPECT_EQ(db_.Scalar("select count(*) from pavilo_token where token = '" + *token + "'"), "0");
  EXPECT_TRUE(Run(CheckPairedPaviloToken(*pool_, "app-own")));
  EXPECT_FALSE(Run(CheckPendingPaviloToken(*pool_, "app-own")));
  EXPECT_EQ(*Run(GetActiveTokens(*pool_)), std::vector<std::string>{"app-own"});
  EXPECT_EQ(Run(UpdatePaviloToken(*pool_, *token, "again", "phone")).error().Message(), "failed to update token");

  PaviloToken unpaired{"t", std::nullopt};
  EXPECT_EQ(util::ToJson(unpaired), "{\"token\":\"t\"}\n");
}

// Four rows stand for the states a token can be in: pending, past its expiry, without an expiry or
// device name, and paired.
TEST_F(PaviloTest, PendingTokensExpireAndOnlyPendingOnesAreRemoved) {
  auto fresh = Run(CreatePaviloToken(*pool_, std::chrono::seconds(600)));
  auto expired = Run(CreatePaviloToken(*pool_, std::chrono::seconds(600)));
  ASSERT_TRUE(fresh && expired);
  // Moves the expiry into the past instead of waiting for it.
  Sql("update pavilo_token set expires_at = now() - interval '1 second' where token = '" + *expired + "'");
  Sql("insert into pavilo_token (token) values ('pending-of-an-earlier-release')");
  Sql("insert into pavilo_token (token, device_name) values ('paired-app-token', 'phone')");

  struct Case {
    std::string token;
    bool pending;
  } cases[] = {
      {*fresh, true},
      {*expired, false},
      {"pending-of-an-earlier-release", false},
      {"paired-app-token", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(CheckPendingPaviloToken(*pool_, c.token)), c.pending) << c.token;
  EXPECT_EQ(Run(UpdatePaviloToken(*pool_, *expired, "app-own", "phone")).error().Message(), "failed to update token");

  // The two are the expired token and the one inserted without an expiry. The paired row was given
  // none either but has a device name, and it stays.
  EXPECT_EQ(*Run(DeleteExpiredPaviloTokens(*pool_)), 2);
  EXPECT_TRUE(Run(DeletePendingPaviloToken(*pool_, *fresh)));
  // Succeeds without removing anything, as the remaining row shows: a paired token is not pending.
  EXPECT_TRUE(Run(DeletePendingPaviloToken(*pool_, "paired-app-token")));
  EXPECT_EQ(db_.Scalar("select string_agg(token, ',') from pavilo_token"), "paired-app-token");
}

// Accepted lengths run from 32 to 1024, tested on both sides of each bound. Space, line breaks,
// DEL and bytes above ASCII are refused.
TEST(AppTokenShape, LongVisibleAsciiOnly) {
  struct Case {
    std::string token;
    bool well_formed;
  } cases[] = {
      {std::string(32, 'a'), true},
      {std::string(31, 'a'), false},
      {"", false},
      {std::string(1024, 'x'), true},
      {std::string(1025, 'x'), false},
      {"dGVzdC1kZXZpY2UtcHVzaC10b2tlbg:APA91b-_~/+=" + std::string(20, 'Z'), true},
      {std::string(40, 'a') + " b", false},
      {std::string(40, 'a') + "\r\n", false},
      {std::string(40, 'a') + "\x7f", false},
      {std::string(40, 'a') + "\xc3\xa9", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsWellFormedAppToken(c.token), c.well_formed) << c.token.size() << " " << c.token;
}

// Looser than the check above: length 1 to 1024, with spaces and UTF-8 bytes allowed, but still no
// control characters.
TEST(AppTokenShape, LookupTakesWhatEarlierReleasesPairedButNoControlCharacters) {
  struct Case {
    std::string token;
    bool lookable;
  } cases[] = {
      {"short", true},
      {"old phone token", true},
      {std::string(1024, 'x'), true},
      {"caf\xc3\xa9", true},
      {"", false},
      {std::string(1025, 'x'), false},
      {"a\r\nb", false},
      {"a\tb", false},
      {"a\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLookableAppToken(c.token), c.lookable) << c.token.size() << " " << c.token;
}

}  // namespace
}  // namespace orlane::database
