#pragma once
// Five-field cron expressions: "minute hour day-of-month month day-of-week", evaluated in the
// process's local time zone. Each field is "*", a value, a range "a-b", a step "*/n", "a-b/n" or
// "a/n" (a to the field's end), or a comma-separated list of these. Months may be written
// JAN-DEC and weekdays SUN-SAT (case-insensitive); weekday 7 is Sunday like 0. When both the
// day of month and the day of week are restricted (neither is "*"), a day matches if either
// does; otherwise both must match.

#include <bitset>
#include <chrono>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace orlane::background {

class CronSchedule {
 public:
  // Fails with "invalid cron expression \"<text>\": <reason>".
  static util::Result<CronSchedule> Parse(std::string_view expression);

  // The first whole minute strictly after `after` that matches, in local time; nullopt when
  // none matches within five years (for example "0 0 30 2 *").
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
};

}  // namespace orlane::background
