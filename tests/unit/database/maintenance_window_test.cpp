// Maintenance windows: the zone files read for the wall-clock time in a zone, and which moments
// fall inside a weekly window, across midnight and across a change of daylight saving time.

#include <gtest/gtest.h>

#include <string>

#include "database/windows.h"
#include "util/time.h"
#include "util/time_zone.h"

namespace orlane::database {
namespace {

std::chrono::system_clock::time_point At(const char* rfc3339) {
  auto t = util::ParseTime(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : std::chrono::system_clock::time_point();
}

TEST(TimeZone, LocalTimeFollowsTheZonesOffsetsAndRefusesUnknownNames) {
  struct Case {
    const char* zone;
    const char* utc;
    int weekday;  // 0: Monday
    int minute;
  } cases[] = {
      {"UTC", "2027-01-04T23:59:00Z", 0, 23 * 60 + 59},
      {"Europe/Berlin", "2027-01-04T23:30:00Z", 1, 30},           // winter: +1, already Tuesday
      {"Europe/Berlin", "2027-07-05T22:30:00Z", 1, 30},           // summer: +2
      {"America/New_York", "2027-01-05T03:00:00Z", 0, 22 * 60},   // -5, still Monday
      {"Asia/Kolkata", "2027-01-04T00:00:00Z", 0, 5 * 60 + 30},   // +5:30
      {"Europe/Berlin", "2027-03-28T00:59:00Z", 6, 1 * 60 + 59},  // the last minute before the change
      {"Europe/Berlin", "2027-03-28T01:00:00Z", 6, 3 * 60},       // 02:00 is skipped
  };
  for (const Case& c : cases) {
    auto zone = util::TimeZone::Named(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    const util::LocalTime local = (*zone)->LocalAt(At(c.utc));
    EXPECT_EQ(local.weekday, c.weekday) << c.zone << " " << c.utc;
    EXPECT_EQ(local.minute, c.minute) << c.zone << " " << c.utc;
  }
  for (const char* name : {"Mars/Olympus", "", "../../etc/passwd", "/etc/localtime", "Europe/./Berlin",
                           "Europe/Berlin ", "zone.tab", "Europe"}) {
    auto zone = util::TimeZone::Named(name);
    EXPECT_FALSE(zone) << name;
  }
}

TEST(MaintenanceWindow, InsideOnItsDaysAcrossMidnightAndInItsZone) {
  // Monday and Saturday 22:00 to 04:00 in Berlin; the morning belongs to the day the window opened.
  MaintenanceWindow night{"Europe/Berlin", {"sat", "mon"}, 22 * 60, 4 * 60};
  ASSERT_TRUE(NormalizeWindow(night));
  EXPECT_EQ(night.days, (std::vector<std::string>{"mon", "sat"}));
  MaintenanceWindow day{"UTC", {"wed"}, 9 * 60, 17 * 60};
  ASSERT_TRUE(NormalizeWindow(day));
  struct Case {
    const MaintenanceWindow* window;
    const char* utc;
    bool inside;
  } cases[] = {
      {&night, "2027-01-04T21:00:00Z", true},   // Monday 22:00 in Berlin
      {&night, "2027-01-04T20:59:00Z", false},  // Monday 21:59
      {&night, "2027-01-05T02:59:00Z", true},   // Tuesday 03:59, the night of Monday
      {&night, "2027-01-05T03:00:00Z", false},  // Tuesday 04:00
      {&night, "2027-01-05T21:30:00Z", false},  // Tuesday 22:30: not a day of the window
      {&night, "2027-01-10T01:00:00Z", true},   // Sunday 02:00, the night of Saturday
      {&night, "2027-01-04T01:00:00Z", false},  // Monday 02:00: Sunday night is not one
      {&night, "2027-07-05T20:00:00Z", true},   // Monday 22:00 in summer time
      {&night, "2027-07-05T19:59:00Z", false}, {&day, "2027-01-06T09:00:00Z", true},
      {&day, "2027-01-06T16:59:00Z", true},    {&day, "2027-01-06T17:00:00Z", false},
      {&day, "2027-01-07T10:00:00Z", false},
  };
  for (const Case& c : cases) {
    auto zone = util::TimeZone::Named(c.window->time_zone);
    ASSERT_TRUE(zone);
    EXPECT_EQ(IsInsideWindow(*c.window, **zone, At(c.utc)), c.inside) << c.window->time_zone << " " << c.utc;
  }
  // A server in two groups may update inside either window; in none, at any time.
  EXPECT_TRUE(MayUpdateAt({night, day}, At("2027-01-06T10:00:00Z")));
  EXPECT_FALSE(MayUpdateAt({night, day}, At("2027-01-06T18:00:00Z")));
  EXPECT_TRUE(MayUpdateAt({}, At("2027-01-06T18:00:00Z")));
}

TEST(MaintenanceWindow, NextOpeningIsTheFirstMomentInsideAnyWindow) {
  MaintenanceWindow night{"Europe/Berlin", {"mon", "sat"}, 22 * 60, 4 * 60};
  MaintenanceWindow day{"UTC", {"wed"}, 9 * 60, 17 * 60};
  // 02:30 to 02:50 on Sundays in Berlin: the clocks skip it on 2027-03-28.
  MaintenanceWindow skipped{"Europe/Berlin", {"sun"}, 150, 170};
  MaintenanceWindow unreadable{"Mars/Olympus", {"mon"}, 0, 60};
  struct Case {
    std::vector<MaintenanceWindow> windows;
    const char* from;
    const char* opening;  // nullptr: none
  } cases[] = {
      {{night}, "2027-01-04T12:00:00Z", "2027-01-04T21:00:00Z"},
      {{night}, "2027-01-04T20:59:30Z", "2027-01-04T21:00:00Z"},
      {{night}, "2027-01-05T02:00:30Z", "2027-01-05T02:00:30Z"},  // inside: at once
      {{night}, "2027-01-05T03:00:00Z", "2027-01-09T21:00:00Z"},  // closed: Saturday
      {{night}, "2027-03-28T03:00:00Z", "2027-03-29T20:00:00Z"},  // summer time since Sunday
      {{day}, "2027-01-06T17:00:00Z", "2027-01-13T09:00:00Z"},
      {{night, day}, "2027-01-05T12:00:00Z", "2027-01-06T09:00:00Z"},
      {{skipped}, "2027-03-27T12:00:00Z", "2027-04-04T00:30:00Z"},
      {{}, "2027-01-05T12:00:00Z", "2027-01-05T12:00:00Z"},
      {{unreadable}, "2027-01-05T12:00:00Z", nullptr},
      {{unreadable, day}, "2027-01-05T12:00:00Z", "2027-01-06T09:00:00Z"},
  };
  for (const Case& c : cases) {
    const auto opening = NextOpening(c.windows, At(c.from));
    if (c.opening == nullptr) {
      EXPECT_FALSE(opening) << c.from;
      continue;
    }
    ASSERT_TRUE(opening) << c.from;
    EXPECT_EQ(util::FormatRfc3339(*opening), util::FormatRfc3339(At(c.opening))) << c.from;
  }
}

// The wait for a window computed in wall-clock minutes across a change of the zone's offset:
// the clocks of Berlin go from 02:00 to 03:00 on Sunday 2027-03-28, New York's on 2027-03-14.
TEST(MaintenanceWindow, NextOpeningAcrossASpringChangeIsTheWindowsStart) {
  struct Case {
    MaintenanceWindow window;
    const char* from;
    const char* opening;
  } cases[] = {
      // Monday 01:00-04:00 Berlin from the Saturday before: Monday 01:00 CEST.
      {{"Europe/Berlin", {"mon"}, 60, 240}, "2027-03-27T11:00:00Z", "2027-03-28T23:00:00Z"},
      // Monday 01:00-02:00 Berlin: that Monday's window, not the next week's.
      {{"Europe/Berlin", {"mon"}, 60, 120}, "2027-03-27T11:00:00Z", "2027-03-28T23:00:00Z"},
      // Sunday 22:00 to Monday 01:00 in New York, from the Saturday before.
      {{"America/New_York", {"sun"}, 1320, 60}, "2027-03-13T17:00:00Z", "2027-03-15T02:00:00Z"},
  };
  for (const Case& c : cases) {
    MaintenanceWindow window = c.window;
    ASSERT_TRUE(NormalizeWindow(window));
    const auto opening = NextOpening({window}, At(c.from));
    EXPECT_EQ(opening ? util::FormatRfc3339(*opening) : "none", util::FormatRfc3339(At(c.opening)))
        << c.window.time_zone << " " << c.window.start_minute << "-" << c.window.end_minute << " from " << c.from;
  }
}

TEST(MaintenanceWindow, RefusesWhatNoWindowIs) {
  struct Case {
    MaintenanceWindow window;
    const char* reason;
  } cases[] = {
      {{"Mars/Olympus", {"mon"}, 0, 60}, "unknown time zone"},
      {{"UTC", {}, 0, 60}, "no day"},
      {{"UTC", {"monday"}, 0, 60}, "unknown day"},
      {{"UTC", {"mon", "mon"}, 0, 60}, "given twice"},
      {{"UTC", {"mon"}, -1, 60}, "startMinute"},
      {{"UTC", {"mon"}, 1440, 60}, "startMinute"},
      {{"UTC", {"mon"}, 0, 1441}, "endMinute"},
      {{"UTC", {"mon"}, 60, 60}, "ends where it starts"},
  };
  for (Case& c : cases) {
    util::Status s = NormalizeWindow(c.window);
    ASSERT_FALSE(s) << c.reason;
    EXPECT_NE(s.error().Message().find(c.reason), std::string::npos) << s.error().Message();
    EXPECT_EQ(s.error().Message().rfind("invalid window: ", 0), 0U) << s.error().Message();
  }
  MaintenanceWindow whole_day{"UTC", {"sun"}, 0, 1440};
  EXPECT_TRUE(NormalizeWindow(whole_day));
}

}  // namespace
}  // namespace orlane::database
