/*
 * Turns the text of a schedule into one bit set per field and searches those sets for the next
 * firing time. Parse splits and checks the text. Next walks forward in real instants, reads the
 * local clock through localtime_r, and leaves the search within a stretch of constant UTC offset
 * to NextCivilMatch, which works on plain minute numbers. Instants (seconds) and local minutes
 * (CivilMinute) are different scales and must not be mixed; the handling of clock changes rests on
 * comparing the two.
 */
#include "background/cron.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace orlane::background {
namespace {

constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct FieldSpec {
  const char* name;
  int min;
  int max;
  const char* const* names;  // names for min, min+1, ...; or null
  int name_count;
};

// In the order in which the fields are written; Parse relies on it when it fills the sets.
// Weekdays run to 7 but have seven names, so 7 can be given only as a number.
constexpr FieldSpec kFields[] = {
    {"minute", 0, 59, nullptr, 0},     {"hour", 0, 23, nullptr, 0},         {"day of month", 1, 31, nullptr, 0},
    {"month", 1, 12, kMonthNames, 12}, {"day of week", 0, 7, kDayNames, 7},
};

// Keeps empty parts and yields at least one part: "1,,2" gives "1", "" and "2". ParseValue rejects
// the empty one, so a stray separator is an error. The parts are views into `text`.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

util::Result<int> ParseValue(std::string_view text, const FieldSpec& spec) {
  for (int i = 0; i < spec.name_count; ++i) {
    std::string_view name = spec.names[i];
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) { return std::toupper(a) == b; })) {
      // Names count from the field's minimum: "mar" has index 2, so the month is 1 + 2 = 3.
      return spec.min + i;
    }
  }
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end is checked as well;
  // otherwise "5x" would pass as 5.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return util::Error("invalid " + std::string(spec.name) + " value \"" + std::string(text) + "\"");
  }
  if (value < spec.min || value > spec.max) {
    return util::Error(std::string(spec.name) + " value " + std::to_string(value) + " out of range " +
                       std::to_string(spec.min) + "-" + std::to_string(spec.max));
  }
  return value;
}

// The set of values a field allows, as bits indexed by value.
util::Result<std::vector<bool>> ParseField(std::string_view text, const FieldSpec& spec) {
  std::vector<bool> allowed(static_cast<std::size_t>(spec.max) + 1, false);
  for (std::string_view item : Split(text, ',')) {
    std::vector<std::string_view> range_and_step = Split(item, '/');
    if (range_and_step.size() > 2) return util::Error("invalid " + std::string(spec.name) + " step");
    int step = 1;
    if (range_and_step.size() == 2) {
      auto [end, ec] =
          std::from_chars(range_and_step[1].data(), range_and_step[1].data() + range_and_step[1].size(), step);
      if (range_and_step[1].empty() || ec != std::errc() ||
          end != range_and_step[1].data() + range_and_step[1].size() || step < 1) {
        return util::Error("invalid " + std::string(spec.name) + " step \"" + std::string(range_and_step[1]) + "\"");
      }
    }
    std::string_view range = range_and_step[0];
    int low;
    int high;
    if (range == "*") {
      low = spec.min;
      high = spec.max;
    } else {
      std::vector<std::string_view> bounds = Split(range, '-');
      if (bounds.size() > 2) return util::Error("invalid " + std::string(spec.name) + " range");
      util::Result<int> first = ParseValue(bounds[0], spec);
      if (!first) return first.error();
      low = *first;
      high = low;
      if (bounds.size() == 2) {
        util::Result<int> last = ParseValue(bounds[1], spec);
        if (!last) return last.error();
        high = *last;
        if (high < low) return util::Error("invalid " + std::string(spec.name) + " range " + std::string(range));
      } else if (range_and_step.size() == 2) {
        // A single value with a step runs to the field's end: "5/20" as the minute gives 5, 25 and
        // 45, while a plain "5" gives 5 alone.
        high = spec.max;
      }
    }
    for (int v = low; v <= high; v += step) allowed[static_cast<std::size_t>(v)] = true;
  }
  return allowed;
}

template <std::size_t N>
void Fill(std::bitset<N>& bits, const std::vector<bool>& allowed) {
  for (std::size_t i = 0; i < allowed.size() && i < N; ++i) bits[i] = allowed[i];
}

constexpr std::int64_t kMinutesPerDay = 24 * 60;

// Minutes since 1970-01-01 00:00 of a wall clock that never changes its offset: local time
// written as if it were UTC.
using CivilMinute = std::int64_t;

// Rounds towards minus infinity, where plain division rounds towards zero: -1 over 60 gives -1,
// not 0. Times before 1970 would otherwise land in the wrong minute or day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// What the local clock shows at the whole minute `instant` (seconds since the epoch).
struct LocalView {
  CivilMinute civil;
  long offset;  // seconds east of UTC
};

// Adds the offset to the instant before dividing, so the local time becomes a plain minute count:
// at offset 3600, instant 0 gives civil minute 60, which reads as 01:00.
LocalView ViewAt(std::time_t instant) {
  std::tm fields{};
  localtime_r(&instant, &fields);
  return {FloorDiv(static_cast<std::int64_t>(instant) + fields.tm_gmtoff, 60), fields.tm_gmtoff};
}

struct CivilFields {
  int month;    // 1-12
  int day;      // 1-31
  int weekday;  // 0 = Sunday
  int hour;
  int minute;
};

// Minute 1500 is day 1, so 1970-01-02, a Friday (5); the 60 minutes left over make it 01:00.
CivilFields FieldsOf(CivilMinute civil) {
  using namespace std::chrono;
  const sys_days day{days{FloorDiv(civil, kMinutesPerDay)}};
  const year_month_day date{day};
  const std::int64_t minute_of_day = civil - FloorDiv(civil, kMinutesPerDay) * kMinutesPerDay;
  return {static_cast<int>(static_cast<unsigned>(date.month())), static_cast<int>(static_cast<unsigned>(date.day())),
          static_cast<int>(weekday{day}.c_encoding()), static_cast<int>(minute_of_day / 60),
          static_cast<int>(minute_of_day % 60)};
}

}  // namespace

util::Result<CronSchedule> CronSchedule::Parse(std::string_view expression) {
  auto invalid = [&](const std::string& reason) {
    return util::Error("invalid cron expression \"" + std::string(expression) + "\": " + reason);
  };
  std::vector<std::string_view> fields;
  for (std::size_t i = 0; i < expression.size();) {
    while (i < expression.size() && std::isspace(static_cast<unsigned char>(expression[i]))) ++i;
    std::size_t start = i;
    while (i < expression.size() && !std::isspace(static_cast<unsigned char>(expression[i]))) ++i;
    if (i > start) fields.push_back(expression.substr(start, i - start));
  }
  if (fields.size() != 5) return invalid("expected 5 fields, found " + std::to_string(fields.size()));

  std::vector<bool> allowed[5];
  for (std::size_t i = 0; i < 5; ++i) {
    util::Result<std::vector<bool>> field = ParseField(fields[i], kFields[i]);
    if (!field) return invalid(field.error().Message());
    allowed[i] = std::move(*field);
  }
  CronSchedule schedule;
  Fill(schedule.minutes_, allowed[0]);
  Fill(schedule.hours_, allowed[1]);
  Fill(schedule.days_of_month_, allowed[2]);
  Fill(schedule.months_, allowed[3]);
  Fill(schedule.days_of_week_, allowed[4]);
  // The set has no bit for 7, and Fill drops what lies beyond its end. Without this line "5-7"
  // would allow Friday and Saturday but lose Sunday.
  if (allowed[4][7]) schedule.days_of_week_[0] = true;
  // The text decides, not the resulting set: "1-31" allows every day but still counts as
  // restricted, so "0 0 1-31 * MON" fires daily and not just on Mondays.
  schedule.any_day_of_month_ = fields[2] == "*";
  schedule.any_day_of_week_ = fields[4] == "*";
  return schedule;
}

bool CronSchedule::DayMatches(int day_of_month, int day_of_week) const {
  const bool dom = days_of_month_[static_cast<std::size_t>(day_of_month)];
  const bool dow = days_of_week_[static_cast<std::size_t>(day_of_week)];
  if (any_day_of_month_ || any_day_of_week_) return dom && dow;
  return dom || dow;
}

bool CronSchedule::Matches(std::int64_t civil) const {
  const CivilFields f = FieldsOf(civil);
  return months_[static_cast<std::size_t>(f.month)] && DayMatches(f.day, f.weekday) &&
         hours_[static_cast<std::size_t>(f.hour)] && minutes_[static_cast<std::size_t>(f.minute)];
}

// Skips whole days and hours that cannot match instead of testing each of their minutes. For "30 2
// * * *" after minute 0 it tries 1, 60 and 120, then goes minute by minute to 150. Each jump lands
// on the start of the next day or hour, so no candidate is passed over, and a jump beyond `limit`
// ends the loop.
std::optional<std::int64_t> CronSchedule::NextCivilMatch(std::int64_t after, std::int64_t limit) const {
  CivilMinute m = after + 1;
  while (m <= limit) {
    const CivilFields f = FieldsOf(m);
    if (!months_[static_cast<std::size_t>(f.month)] || !DayMatches(f.day, f.weekday)) {
      m = (FloorDiv(m, kMinutesPerDay) + 1) * kMinutesPerDay;
    } else if (!hours_[static_cast<std::size_t>(f.hour)]) {
      m = (FloorDiv(m, 60) + 1) * 60;
    } else if (!minutes_[static_cast<std::size_t>(f.minute)]) {
      m += 1;
    } else {
      return m;
    }
  }
  return std::nullopt;
}

namespace {

// True when the local time shown at `instant` was shown before, because the clock was set
// back less than three hours earlier (the second pass of a repeated hour).
bool InSecondPass(std::time_t instant, const LocalView& view) {
  // Say the offset falls from 7200 to 3600 when the clock goes from 03:00 back to 02:00. At the
  // second 02:30, looking back by the 3600 seconds of difference shows 02:30 again, so the result
  // is true. At the 03:00 that follows, the same look back shows 02:00, so it is false.
  const long earlier_offset = ViewAt(instant - 3 * 3600).offset;
  if (earlier_offset <= view.offset) return false;
  return ViewAt(instant - (earlier_offset - view.offset)).civil == view.civil;
}

// The first whole minute in (from, to] whose UTC offset differs from `offset`, the offset at
// `from` (`to` has another one; the offset changes at most once in between).
std::time_t FirstOffsetChange(std::time_t from, std::time_t to, long offset) {
  // Bisection: `from` keeps the old offset and `to` a different one until they are a minute apart.
  // Dividing by 120 and multiplying by 60 halves the distance in whole minutes: 180 seconds give a
  // step of 60. A full day takes about eleven rounds.
  while (to - from > 60) {
    const std::time_t middle = from + (to - from) / 120 * 60;
    if (ViewAt(middle).offset == offset) {
      from = middle;
    } else {
      to = middle;
    }
  }
  return to;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> CronSchedule::Next(
    std::chrono::system_clock::time_point after) const {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(floor<std::chrono::seconds>(after));
  // The start of the next whole minute: both 12:00:00 and 12:00:59 lead to 12:01:00, which keeps
  // the result strictly later than `after`.
  std::time_t t = FloorDiv(seconds, 60) * 60 + 60;
  const std::time_t horizon = t + 5 * 366 * 86400;
  // Each step moves t forward by at least a minute and at most a day, and never past a change
  // of the UTC offset, so the local clock runs evenly between two steps.
  while (t <= horizon) {
    const LocalView view = ViewAt(t);
    const LocalView before = ViewAt(t - 60);
    const bool after_gap = view.civil > before.civil + 1;
    // If the clock jumps from 02:00 to 03:00, `before` shows 01:59 and `view` 03:00, so this
    // searches the skipped 02:00 to 02:59. One match is enough to fire at `t`, however many there
    // are.
    if (after_gap && NextCivilMatch(before.civil, view.civil - 1)) return system_clock::from_time_t(t);
    if (Matches(view.civil) && (hours_.all() || !InSecondPass(t, view))) return system_clock::from_time_t(t);

    // While the offset stays the same, minutes on the local clock equal real minutes, so the
    // distance to the match can be added to `t`. Without a match in the next 24 hours, `t` moves
    // on by a day.
    const std::optional<CivilMinute> next = NextCivilMatch(view.civil, view.civil + kMinutesPerDay);
    std::time_t target = t + (next ? *next - view.civil : kMinutesPerDay) * 60;
    // Stopping at the first minute of the new offset lets the next round compare it with the
    // minute before and notice a gap. A longer jump would pass over skipped or repeated times
    // unseen.
    if (ViewAt(target).offset != view.offset) target = FirstOffsetChange(t, target, view.offset);
    t = target;
  }
  return std::nullopt;
}

}  // namespace orlane::background
