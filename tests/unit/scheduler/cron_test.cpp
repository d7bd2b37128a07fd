/*
 * Checks which moment a cron schedule names next after a given one, how it behaves when clocks
 * change, and which expressions it refuses. The fixtures keep one fixed time zone in place, turn
 * local or UTC text into time points and turn results back into text, so expected values do not
 * depend on the machine's own zone. The daylight-saving tests feed each result back in as the next
 * starting point and compare the chain of firings.
 */
#include "background/cron.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace orlane::background {
namespace {

using std::chrono::system_clock;

class CronTest : public ::testing::Test {
 protected:
  // "2026-01-31 23:59" in local time.
  static system_clock::time_point Local(const std::string& text, int seconds = 0) {
    // Zeroed because strptime fills in only the fields its format names.
    std::tm t{};
    strptime(text.c_str(), "%Y-%m-%d %H:%M", &t);
    t.tm_sec = seconds;
    // Lets mktime work out whether summer time applies. Left at 0, "2026-07-01 12:00" would be
    // read as standard time and come out as 13:00 CEST.
    t.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&t));
  }
  // Seconds and weekday are part of the text, so a result off the full minute or on the wrong day
  // of the week fails the comparison.
  static std::string Show(system_clock::time_point p) {
    const std::time_t t = system_clock::to_time_t(p);
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S %a", &local);
    return buffer;
  }

  // In this POSIX notation the sign is reversed: CET-1 is one hour ahead of UTC. Summer time runs
  // from the last Sunday in March, at the default 02:00, to the last Sunday in October at 03:00.
  test::ScopedTimeZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

TEST_F(CronTest, FindsNextMatchingMinuteInLocalTime) {
  struct Case {
    const char* expression;
    const char* after;
    int after_seconds;
    const char* next;
  };
  const std::vector<Case> cases = {
      {"0 0 * * *", "2026-01-31 23:59", 30, "2026-02-01 00:00:00 Sun"},
      {"0 0 * * *", "2026-02-01 00:00", 0, "2026-02-02 00:00:00 Mon"},
      {"*/15 * * * *", "2026-02-01 10:07", 0, "2026-02-01 10:15:00 Sun"},
      {"*/15 * * * *", "2026-02-01 10:45", 0, "2026-02-01 11:00:00 Sun"},
      {"5,10-12 * * * *", "2026-02-01 10:05", 0, "2026-02-01 10:10:00 Sun"},
      {"5,10-12 * * * *", "2026-02-01 10:12", 0, "2026-02-01 11:05:00 Sun"},
      {"10/20 * * * *", "2026-02-01 10:31", 0, "2026-02-01 10:50:00 Sun"},
      {"0 8-18/4 * * *", "2026-02-01 12:01", 0, "2026-02-01 16:00:00 Sun"},
      {"0 9 * * MON-FRI", "2026-01-30 10:00", 0, "2026-02-02 09:00:00 Mon"},
      {"0 0 * * 7", "2026-02-02 00:00", 0, "2026-02-08 00:00:00 Sun"},
      {"0 0 13 * 5", "2026-02-01 00:00", 0, "2026-02-06 00:00:00 Fri"},  // 13th or a Friday
      {"0 0 13 * *", "2026-02-01 00:00", 0, "2026-02-13 00:00:00 Fri"},
      {"0 0 */10 * 5", "2026-02-01 00:00", 0, "2026-02-06 00:00:00 Fri"},
      {"0 0 * * 2", "2026-02-01 00:00", 0, "2026-02-03 00:00:00 Tue"},
      {"0 12 1 JAN,jul *", "2026-02-01 00:00", 0, "2026-07-01 12:00:00 Wed"},
      {"0 0 29 2 *", "2026-03-01 00:00", 0, "2028-02-29 00:00:00 Tue"},
      {"0 12 * * *", "2026-03-28 12:00", 0, "2026-03-29 12:00:00 Sun"},  // across the DST change
  };
  for (const Case& c : cases) {
    util::Result<CronSchedule> schedule = CronSchedule::Parse(c.expression);
    ASSERT_TRUE(schedule) << c.expression << ": " << schedule.error().Message();
    std::optional<system_clock::time_point> next = schedule->Next(Local(c.after, c.after_seconds));
    ASSERT_TRUE(next) << c.expression;
    EXPECT_EQ(Show(*next), c.next) << c.expression << " after " << c.after;
  }
}

// The zone above changes on 2026-03-29 at 01:00 UTC from 02:00 CET to 03:00 CEST, and on
// 2026-10-25 at 01:00 UTC from 03:00 CEST back to 02:00 CET.
class CronDaylightSavingTest : public CronTest {
 protected:
  // Starting points are given in UTC because a local time in the repeated hour would name two
  // moments.
  static system_clock::time_point Utc(const std::string& text) {
    std::tm t{};
    strptime(text.c_str(), "%Y-%m-%d %H:%M", &t);
    return system_clock::from_time_t(timegm(&t));
  }
  // The zone name is what tells 02:30 CEST from 02:30 CET an hour later.
  static std::string ShowWithZone(system_clock::time_point p) {
    const std::time_t t = system_clock::to_time_t(p);
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%m-%d %H:%M %Z", &local);
    return buffer;
  }
  // The next `count` firings after `from`, each after the one before.
  static std::vector<std::string> Firings(const char* expression, const std::string& from, int count) {
    util::Result<CronSchedule> schedule = CronSchedule::Parse(expression);
    // An ASSERT cannot be used in a function that returns a value, so the loop condition tests the
    // schedule again; a refused expression gives an empty list.
    EXPECT_TRUE(schedule) << expression;
    std::vector<std::string> shown;
    system_clock::time_point at = Utc(from);
    for (int i = 0; schedule && i < count; ++i) {
      std::optional<system_clock::time_point> next = schedule->Next(at);
      if (!next) break;
      EXPECT_GT(*next, at) << expression;
      // Going on from the result itself means a schedule that returned the same moment twice would
      // be caught.
      at = *next;
      shown.push_back(ShowWithZone(at));
    }
    return shown;
  }
  using Shown = std::vector<std::string>;
};

TEST_F(CronDaylightSavingTest, SkippedLocalTimesFireOnceRightAfterTheJump) {
  EXPECT_EQ(Firings("30 2 * * *", "2026-03-28 12:00", 2), (Shown{"03-29 03:00 CEST", "03-30 02:30 CEST"}));
  // 02:00, 02:20 and 02:40 are all skipped that day, and together they give one firing at 03:00.
  EXPECT_EQ(Firings("*/20 2 * * *", "2026-03-28 12:00", 2), (Shown{"03-29 03:00 CEST", "03-30 02:00 CEST"}));
  // The skipped 02:00 and the regular 03:00 fall on the same moment and give one firing, not two.
  EXPECT_EQ(Firings("0 * * * *", "2026-03-29 00:30", 2), (Shown{"03-29 03:00 CEST", "03-29 04:00 CEST"}));
  EXPECT_EQ(Firings("* * * * *", "2026-03-29 00:58", 3),
            (Shown{"03-29 01:59 CET", "03-29 03:00 CEST", "03-29 03:01 CEST"}));
  EXPECT_EQ(Firings("0 3 * * *", "2026-03-29 00:30", 2), (Shown{"03-29 03:00 CEST", "03-30 03:00 CEST"}));
}

TEST_F(CronDaylightSavingTest, RepeatedHourRunsEveryMinuteSchedulesThroughBothPassesAndDailyOnesOnce) {
  // Every minute from 02:58 CEST to 02:02 CET, one minute apart.
  EXPECT_EQ(Firings("* * * * *", "2026-10-25 00:57", 5),
            (Shown{"10-25 02:58 CEST", "10-25 02:59 CEST", "10-25 02:00 CET", "10-25 02:01 CET", "10-25 02:02 CET"}));
  // 23:45 UTC is 01:45 CEST. With "*" as the hour, both passes of 02:00 and 02:30 count.
  EXPECT_EQ(Firings("*/30 * * * *", "2026-10-24 23:45", 5),
            (Shown{"10-25 02:00 CEST", "10-25 02:30 CEST", "10-25 02:00 CET", "10-25 02:30 CET", "10-25 03:00 CET"}));
  // With a fixed hour only the first pass counts; the next firing is a day later.
  EXPECT_EQ(Firings("30 2 * * *", "2026-10-24 12:00", 2), (Shown{"10-25 02:30 CEST", "10-26 02:30 CET"}));
  EXPECT_EQ(Firings("*/20 2 * * *", "2026-10-24 12:00", 4),
            (Shown{"10-25 02:00 CEST", "10-25 02:20 CEST", "10-25 02:40 CEST", "10-26 02:00 CET"}));
  // Starting inside the second pass.
  EXPECT_EQ(Firings("30 2 * * *", "2026-10-25 01:10", 1), (Shown{"10-26 02:30 CET"}));
  // 01:10 UTC is 02:10 CET, already in the second pass, and a schedule for every hour still fires
  // in the rest of it.
  EXPECT_EQ(Firings("*/30 * * * *", "2026-10-25 01:10", 2), (Shown{"10-25 02:30 CET", "10-25 03:00 CET"}));
}

TEST_F(CronDaylightSavingTest, NextIsAlwaysLaterThanItsArgument) {
  for (const char* expression : {"* * * * *", "*/7 * * * *", "30 2 * * *", "0 * * * *", "*/7 1-3 * * *"}) {
    util::Result<CronSchedule> schedule = CronSchedule::Parse(expression);
    ASSERT_TRUE(schedule);
    for (const char* day : {"2026-03-28 22:00", "2026-10-24 22:00"}) {
      // The six hours from 22:00 UTC include the change at 01:00 UTC. The odd step of 433 s makes
      // the probes fall on changing seconds and minutes.
      for (auto at = Utc(day); at < Utc(day) + std::chrono::hours(6); at += std::chrono::seconds(7 * 60 + 13)) {
        std::optional<system_clock::time_point> next = schedule->Next(at);
        ASSERT_TRUE(next);
        EXPECT_GT(*next, at) << expression << " after " << ShowWithZone(at);
        // The day with the repeated hour lasts 25 hours, which is the longest gap a daily schedule
        // can have here.
        EXPECT_LE(*next - at, std::chrono::hours(25)) << expression << " after " << ShowWithZone(at);
      }
    }
  }
}

TEST_F(CronTest, ImpossibleDateHasNoNextTime) {
  // 30 and 2 are each in range, so parsing succeeds; that no such date exists shows only in Next,
  // which gives up with an empty result.
  util::Result<CronSchedule> schedule = CronSchedule::Parse("0 0 30 2 *");
  ASSERT_TRUE(schedule);
  EXPECT_FALSE(schedule->Next(Local("2026-01-01 00:00")));
}

TEST_F(CronTest, RejectsMalformedExpressions) {
  for (const char* expression :
       {"", "* * * *", "* * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *", "* * * 13 *", "* * * * 8", "*/0 * * * *",
        "5-1 * * * *", "a * * * *", "1-2-3 * * * *", "1,,2 * * * *", "*/ * * * *", "@daily"}) {
    util::Result<CronSchedule> schedule = CronSchedule::Parse(expression);
    ASSERT_FALSE(schedule) << expression;
    // rfind with position 0 tests for a prefix, so the reason after the colon may vary.
    EXPECT_EQ(schedule.error().Message().rfind("invalid cron expression \"" + std::string(expression) + "\": ", 0), 0u)
        << schedule.error().Message();
  }
}

}  // namespace
}  // namespace orlane::background
