/*
 * Converts time points to and from RFC 3339 text, and to and from JSON strings on top of that.
 * Parsing moves one position through the text with ReadDigits and Expect, checks the fields, then
 * computes UTC. Formatting writes UTC with at most microseconds, so finer digits that parsing
 * accepts are lost on a round trip.
 */
#include "util/time.h"

#include <charconv>
#include <cstdio>

namespace orlane::util {

namespace {

using namespace std::chrono;

// Wants exactly count digits. On failure neither pos nor out changes. Callers ask for at most
// four, so the int cannot overflow.
bool ReadDigits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  pos += count;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatRfc3339(TimePoint t) {
  auto micros = time_point_cast<microseconds>(t);
  // Rounds down, not towards zero: one second before 1970 must give 1969-12-31 and 23:59:59, not a
  // negative time of day.
  auto day = floor<days>(micros);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{micros - day};
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buffer, n);
  long long fraction = hms.subseconds().count();
  if (fraction != 0) {
    char digits[8];
    // Leading zeros carry the place value: 50000 microseconds becomes "050000", then ".05" once
    // trailing zeros are dropped.
    std::snprintf(digits, sizeof digits, "%06lld", fraction);
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

Result<TimePoint> ParseTime(std::string_view text) {
  auto invalid = [&] { return Error("invalid time: " + std::string(text)); };
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!ReadDigits(text, pos, 4, y) || !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, mo) ||
      !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, d))
    return invalid();
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return invalid();
  ++pos;
  if (!ReadDigits(text, pos, 2, h) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, mi) ||
      !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, s))
    return invalid();
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    long long value = 0;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, so the fraction is cut off, not rounded.
      if (digits < 9) {
        value = value * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return invalid();
    // Scales to nanoseconds: ".25" gives 25 with two digits, and seven more multiplications make
    // 250000000.
    for (int i = digits; i < 9; ++i) value *= 10;
    fraction = nanoseconds(value);
  }
  seconds offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0, os = 0;
    // Minutes and seconds of the offset are optional, but each needs its colon: "+02", "+02:30"
    // and "+02:30:15" all parse.
    if (!ReadDigits(text, pos, 2, oh)) return invalid();
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!ReadDigits(text, pos, 2, om)) return invalid();
      if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!ReadDigits(text, pos, 2, os)) return invalid();
      }
    }
    // The sign covers the whole sum, so "-03:30" is -12600 seconds. The offset is subtracted
    // below: 12:00+02:00 becomes 10:00 UTC.
    offset = sign * (hours(oh) + minutes(om) + seconds(os));
  } else {
    return invalid();
  }
  if (pos != text.size()) return invalid();
  year_month_day ymd{year(y), month(mo), day(d)};
  // Rejects dates such as February 30. Second 60 is let through for leap seconds and runs into the
  // next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return invalid();
  // Whole seconds first: the clock counts nanoseconds (from 1677 to 2262), and a date outside
  // that range becomes the nearest second it holds instead of wrapping around to another date.
  const seconds whole = sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(s) - offset;
  // The limits lie up to two seconds inside the clock's range, so adding a fraction below one
  // second cannot overflow. A clamped time loses its fraction.
  constexpr seconds kEarliest = duration_cast<seconds>(system_clock::duration::min()) + seconds(1);
  constexpr seconds kLatest = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  if (whole < kEarliest) return system_clock::time_point(kEarliest);
  if (whole > kLatest) return system_clock::time_point(kLatest);
  return system_clock::time_point(duration_cast<system_clock::duration>(whole + fraction));
}

void WriteJson(JsonWriter& w, TimePoint t) { w.String(FormatRfc3339(t)); }

// Leaves out untouched on failure. Null is refused like any other value that is not a string.
Status ReadJson(const boost::json::value& v, std::chrono::system_clock::time_point& out) {
  if (!v.is_string()) return Error("json: cannot unmarshal " + std::string(JsonKindName(v)) + " into time");
  auto parsed = ParseTime(std::string_view(v.as_string().data(), v.as_string().size()));
  if (!parsed) return parsed.error();
  out = *parsed;
  return {};
}

}  // namespace orlane::util
