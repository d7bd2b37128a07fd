#pragma once
// Five-field cron expressions: "minute hour day-of-month month day-of-week", evaluated in the
// process's local time zone. Each field is "*", a value, a range "a-b", a step "*/n", "a-b/n" or
// "a/n" (a to the field's end), or a comma-separated list of these. Months may be written
// JAN-DEC and weekdays SUN-SAT (case-insensitive); weekday 7 is Sunday like 0. When both the
// day of month and the day of week are restricted (neither is "*"), a day matches if either
// does; otherwise both must match.
//
// When the local clock changes its offset (daylight saving time):
// - Local times the clock skips when it jumps forward fire at the first minute after the
//   jump, once for the whole gap: "30 2 * * *" fires at 03:00 on the day the clock goes from
//   02:00 straight to 03:00, and so does "*/5 2 * * *" (once).
// - Local times the clock shows twice when it is set back fire in their first pass, and in the
//   second pass as well when the hour field allows every hour: "* * * * *" fires every minute
//   through both passes of the repeated hour and "0 * * * *" at both 02:00s, while a daily
//   "30 2 * * *" fires once.

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace orlane::background {

class CronSchedule {
 public:
  // Fails with "invalid cron expression \"<text>\": <reason>".
  static util::Result<CronSchedule> Parse(std::string_view expression);

  // The first whole minute strictly after `after` at which the schedule fires (see above);
  // never `after` itself or an earlier time. nullopt when none comes within five years (for
  // example "0 0 30 2 *").
  std::optional<std::chrono::system_clock::time_point> Next(std::chrono::system_clock::time_point after) const;

 private:
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // 1-31
  std::bitset<13> months_;         // 1-12
  std::bitset<7> days_of_week_;    // 0 = Sunday
  bool any_day_of_month_ = false;
  bool any_day_of_week_ = false;

  bool DayMatches(int day_of_month, int day_of_week) const;
  // Local times as minutes since 1970-01-01 00:00 of a clock without offset changes.
  bool Matches(std::int64_t civil) const;
  // The first matching local time in (after, limit], if any.
  std::optional<std::int64_t> NextCivilMatch(std::int64_t after, std::int64_t limit) const;
};

}  // namespace orlane::background
