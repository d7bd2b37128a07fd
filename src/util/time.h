#pragma once
// Points in time as the system stores and shows them: microsecond precision (what PostgreSQL
// keeps), RFC 3339 text in JSON.

#include <chrono>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace orlane::util {

using TimePoint = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with the fraction of a second trimmed of trailing zeros:
// "2026-01-31T23:59:59.5Z", "2026-01-31T23:59:59Z".
std::string FormatRfc3339(TimePoint t);

// Reads RFC 3339 ("T" or a space between date and time, "Z" or a numeric offset, up to nine
// fraction digits) and PostgreSQL's timestamptz text ("2026-01-31 23:59:59.5+01", "+05:30").
// Fails with "invalid time: <text>". A time the clock cannot hold (outside 1677-09-21T00:12:45Z
// to 2262-04-11T23:47:15Z, such as the zero time 0001-01-01 that some agents send) becomes the
// nearer of those two.
Result<TimePoint> ParseTime(std::string_view text);

// A JSON string in FormatRfc3339 form. (The matching ReadJson is declared in util/json.h.)
void WriteJson(JsonWriter& w, TimePoint t);

}  // namespace orlane::util
