#include "background/cron.h"

#include <charconv>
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

constexpr FieldSpec kFields[] = {
    {"minute", 0, 59, nullptr, 0},
    {"hour", 0, 23, nullptr, 0},
    {"day of month", 1, 31, nullptr, 0},
    {"month", 1, 12, kMonthNames, 12},
    {"day of week", 0, 7, kDayNames, 7},
};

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
      return spec.min + i;
    }
  }
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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
      auto [end, ec] = std::from_chars(range_and_step[1].data(), range_and_step[1].data() + range_and_step[1].size(), step);
      if (range_and_step[1].empty() || ec != std::errc() || end != range_and_step[1].data() + range_and_step[1].size() ||
          step < 1) {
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

// Brings out-of-range fields (minute 60, day 32...) back into range; returns the moment.
std::time_t Normalize(std::tm& fields) {
  fields.tm_isdst = -1;
  const std::time_t t = std::mktime(&fields);
  localtime_r(&t, &fields);
  return t;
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
  if (allowed[4][7]) schedule.days_of_week_[0] = true;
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

std::optional<std::chrono::system_clock::time_point> CronSchedule::Next(
    std::chrono::system_clock::time_point after) const {
  using namespace std::chrono;
  const std::time_t start = system_clock::to_time_t(floor<seconds>(after)) + 60;
  std::tm t{};
  localtime_r(&start, &t);
  t.tm_sec = 0;
  std::time_t current = Normalize(t);
  const int last_year = t.tm_year + 5;
  // Each step moves forward by at least a minute; the bound only guards against a time zone
  // whose rules would make the search stand still.
  for (int steps = 0; t.tm_year <= last_year && steps < 1'000'000; ++steps) {
    if (!months_[static_cast<std::size_t>(t.tm_mon + 1)]) {
      t.tm_mon += 1, t.tm_mday = 1, t.tm_hour = 0, t.tm_min = 0;
    } else if (!DayMatches(t.tm_mday, t.tm_wday)) {
      t.tm_mday += 1, t.tm_hour = 0, t.tm_min = 0;
    } else if (!hours_[static_cast<std::size_t>(t.tm_hour)]) {
      t.tm_hour += 1, t.tm_min = 0;
    } else if (!minutes_[static_cast<std::size_t>(t.tm_min)]) {
      t.tm_min += 1;
    } else {
      return system_clock::from_time_t(current);
    }
    current = Normalize(t);
  }
  return std::nullopt;
}

}  // namespace orlane::background
