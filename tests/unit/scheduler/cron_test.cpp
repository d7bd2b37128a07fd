#include "background/cron.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/scoped_env.h"

namespace orlane::background {
namespace {

using std::chrono::system_clock;

class CronTest : public ::testing::Test {
 protected:
  // "2026-01-31 23:59" in local time.
  static system_clock::time_point Local(const std::string& text, int seconds = 0) {
    std::tm t{};
    strptime(text.c_str(), "%Y-%m-%d %H:%M", &t);
    t.tm_sec = seconds;
    t.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&t));
  }
  static std::string Show(system_clock::time_point p) {
    const std::time_t t = system_clock::to_time_t(p);
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S %a", &local);
    return buffer;
  }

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

TEST_F(CronTest, ImpossibleDateHasNoNextTime) {
  util::Result<CronSchedule> schedule = CronSchedule::Parse("0 0 30 2 *");
  ASSERT_TRUE(schedule);
  EXPECT_FALSE(schedule->Next(Local("2026-01-01 00:00")));
}

TEST_F(CronTest, RejectsMalformedExpressions) {
  for (const char* expression : {"", "* * * *", "* * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *",
                                 "* * * 13 *", "* * * * 8", "*/0 * * * *", "5-1 * * * *", "a * * * *",
                                 "1-2-3 * * * *", "1,,2 * * * *", "*/ * * * *", "@daily"}) {
    util::Result<CronSchedule> schedule = CronSchedule::Parse(expression);
    ASSERT_FALSE(schedule) << expression;
    EXPECT_EQ(schedule.error().Message().rfind("invalid cron expression \"" + std::string(expression) + "\": ", 0), 0u)
        << schedule.error().Message();
  }
}

}  // namespace
}  // namespace orlane::background
