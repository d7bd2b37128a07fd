#pragma once
// Wall-clock time in a named time zone, read from the system's zone files (TZif, under
// /usr/share/zoneinfo) without touching the process's own zone (TZ): safe from any thread.
//
// A zone's offsets come from its transitions. Debian's zone files list them up to 2037; a time
// after the last one keeps the last offset (the footer's rule for later years is not read).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orlane::util {

// The folder of the zone files (/usr/share/zoneinfo).
inline constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo";

// A wall-clock time: weekday 0 (Monday) to 6 (Sunday), minute of the day 0 to 1439.
struct LocalTime {
  int weekday = 0;
  int minute = 0;
};

class TimeZone {
 public:
  // The zone of that name ("Europe/Berlin", "UTC"), read once per process and kept. Fails with
  // "unknown time zone \"<name>\"" for a name that is not a relative path of letters, digits and
  // "/_+-" (no "." segments), names no file, or names one that is no whole TZif file (a count in
  // a header that its file cannot hold, no or more than 256 local time types, a transition to a
  // type the file does not have): nothing outside the file's bytes (at most 1 MiB) is read.
  static Result<std::shared_ptr<const TimeZone>> Named(std::string_view name, std::string_view dir = kZoneInfoDir);

  // The offset from UTC at `when`, in seconds.
  std::int64_t OffsetAt(std::chrono::system_clock::time_point when) const;
  // The wall-clock time at `when`.
  LocalTime LocalAt(std::chrono::system_clock::time_point when) const;

  struct Transition {
    std::int64_t at;      // seconds since 1970 (UTC)
    std::int32_t offset;  // from then on
  };

 private:
  TimeZone() = default;
  std::int32_t initial_offset_ = 0;
  std::vector<Transition> transitions_;
};

}  // namespace orlane::util
