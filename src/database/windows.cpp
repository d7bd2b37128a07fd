#include "database/windows.h"

#include <algorithm>
#include <array>

#include "database/rows.h"
#include "database/tags.h"

namespace orlane::database {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::int64_t kMinutesPerDay = 1440;

int DayIndex(std::string_view day) {
  auto found = std::find(kDays.begin(), kDays.end(), day);
  return found == kDays.end() ? -1 : static_cast<int>(found - kDays.begin());
}

util::Status ReadWindow(const pg::Row& row, MaintenanceWindow& window) {
  auto zone = row.Get<std::string>("time_zone");
  if (!zone) return zone.error();
  window.time_zone = std::move(*zone);
  if (auto s = ReadJsonColumn(row, "days", window.days); !s) return s;
  auto start = row.Get<std::int64_t>("start_minute");
  if (!start) return start.error();
  window.start_minute = *start;
  auto end = row.Get<std::int64_t>("end_minute");
  if (!end) return end.error();
  window.end_minute = *end;
  return {};
}

std::string DaysParam(const std::vector<std::string>& days) {
  std::string out = "[";
  for (const std::string& day : days) out += (out.size() > 1 ? ",\"" : "\"") + day + "\"";
  return out + "]";
}

const std::string kWindowsOfServer =
    "select w.time_zone, w.days::text as days, w.start_minute, w.end_minute from group_windows w "
    "join server_groups g on g.id = w.group_id where " +
    TagExpressionCondition("$1", "g.all_of", "g.any_of", "g.none_of");

bool OpensOn(const MaintenanceWindow& window, int weekday) {
  return std::any_of(window.days.begin(), window.days.end(),
                     [weekday](const std::string& day) { return DayIndex(day) == weekday; });
}

// The first minute inside the window from `from` on among the minutes around `landing`, which
// a jump by wall-clock minutes reached across a change of the zone's offset: the window's start
// lies within the largest change of offset (two hours) of it.
std::optional<std::chrono::system_clock::time_point> FirstInsideAround(const MaintenanceWindow& window,
                                                                       const util::TimeZone& zone,
                                                                       std::chrono::system_clock::time_point landing,
                                                                       std::chrono::system_clock::time_point from) {
  constexpr auto kLargestChange = std::chrono::minutes(120);
  const std::chrono::system_clock::time_point first_minute = std::chrono::ceil<std::chrono::minutes>(from);
  for (auto at = std::max(landing - kLargestChange, first_minute); at <= landing + kLargestChange;
       at += std::chrono::minutes(1)) {
    if (IsInsideWindow(window, zone, at)) return at;
  }
  return std::nullopt;
}

// Jumps from start to start of the window by wall-clock minutes; where the offset changed on
// the way the jump is off by that change, and the start is looked for around where it landed.
std::optional<std::chrono::system_clock::time_point> NextOpeningOf(const MaintenanceWindow& window,
                                                                   const util::TimeZone& zone,
                                                                   std::chrono::system_clock::time_point from) {
  constexpr int kJumps = 16;
  auto at = from;
  for (int jump = 0; jump < kJumps && at - from <= std::chrono::days(8); ++jump) {
    if (IsInsideWindow(window, zone, at)) return at;
    const util::LocalTime local = zone.LocalAt(at);
    std::int64_t minutes = 0;
    for (int ahead = 0; ahead <= 7 && minutes == 0; ++ahead) {
      const std::int64_t until = (ahead * kMinutesPerDay) + window.start_minute - local.minute;
      if (until > 0 && OpensOn(window, (local.weekday + ahead) % 7)) minutes = until;
    }
    if (minutes == 0) return std::nullopt;
    const auto landing = std::chrono::floor<std::chrono::minutes>(at) + std::chrono::minutes(minutes);
    if (zone.OffsetAt(landing) != zone.OffsetAt(at)) {
      if (auto inside = FirstInsideAround(window, zone, landing, from)) return inside;
    }
    at = landing;
  }
  return std::nullopt;
}

}  // namespace

util::Status NormalizeWindow(MaintenanceWindow& window) {
  if (auto zone = util::TimeZone::Named(window.time_zone); !zone) {
    return util::Error("invalid window: " + zone.error().Message());
  }
  if (window.days.empty()) return util::Error("invalid window: no day");
  std::vector<int> indexes;
  for (const std::string& day : window.days) {
    const int index = DayIndex(day);
    if (index < 0) return util::Error("invalid window: unknown day \"" + day.substr(0, 16) + "\" (mon to sun)");
    if (std::find(indexes.begin(), indexes.end(), index) != indexes.end()) {
      return util::Error("invalid window: day \"" + day + "\" given twice");
    }
    indexes.push_back(index);
  }
  std::sort(indexes.begin(), indexes.end());
  window.days.clear();
  for (int index : indexes) window.days.emplace_back(kDays[static_cast<std::size_t>(index)]);
  if (window.start_minute < 0 || window.start_minute >= kMinutesPerDay) {
    return util::Error("invalid window: startMinute must be 0 to 1439");
  }
  if (window.end_minute < 0 || window.end_minute > kMinutesPerDay) {
    return util::Error("invalid window: endMinute must be 0 to 1440");
  }
  if (window.end_minute == window.start_minute) return util::Error("invalid window: it ends where it starts");
  return {};
}

bool IsInsideWindow(const MaintenanceWindow& window, const util::TimeZone& zone,
                    std::chrono::system_clock::time_point when) {
  const util::LocalTime local = zone.LocalAt(when);
  if (window.end_minute > window.start_minute) {
    return OpensOn(window, local.weekday) && local.minute >= window.start_minute && local.minute < window.end_minute;
  }
  // Across midnight: the evening of a day it opens, or the morning after one.
  if (OpensOn(window, local.weekday) && local.minute >= window.start_minute) return true;
  return OpensOn(window, (local.weekday + 6) % 7) && local.minute < window.end_minute;
}

std::optional<std::chrono::system_clock::time_point> NextOpening(const std::vector<MaintenanceWindow>& windows,
                                                                 std::chrono::system_clock::time_point from) {
  if (windows.empty()) return from;
  std::optional<std::chrono::system_clock::time_point> first;
  for (const MaintenanceWindow& window : windows) {
    auto zone = util::TimeZone::Named(window.time_zone);
    if (!zone) continue;
    auto opening = NextOpeningOf(window, **zone, from);
    if (opening && (!first || *opening < *first)) first = opening;
  }
  return first;
}

bool MayUpdateAt(const std::vector<MaintenanceWindow>& windows, std::chrono::system_clock::time_point when) {
  if (windows.empty()) return true;
  return std::any_of(windows.begin(), windows.end(), [when](const MaintenanceWindow& window) {
    auto zone = util::TimeZone::Named(window.time_zone);
    return zone && IsInsideWindow(window, **zone, when);
  });
}

asio::awaitable<util::Result<std::optional<MaintenanceWindow>>> GetGroupWindow(pg::Queryable& db,
                                                                               std::int64_t group_id) {
  auto result = co_await db.Query(
      "select time_zone, days::text as days, start_minute, end_minute from group_windows where group_id = $1",
      group_id);
  if (!result) co_return result.error();
  auto windows = MapRows<MaintenanceWindow>(*result, ReadWindow);
  if (!windows) co_return windows.error();
  if (windows->empty()) co_return std::optional<MaintenanceWindow>();
  co_return std::optional<MaintenanceWindow>(std::move(windows->front()));
}

asio::awaitable<util::Result<bool>> SetGroupWindow(pg::Queryable& db, std::int64_t group_id,
                                                   const MaintenanceWindow& window) {
  auto result = co_await db.Query(
      "insert into group_windows (group_id, time_zone, days, start_minute, end_minute) "
      "select id, $2, $3::jsonb, $4, $5 from server_groups where id = $1 on conflict (group_id) do update set "
      "time_zone = excluded.time_zone, days = excluded.days, start_minute = excluded.start_minute, "
      "end_minute = excluded.end_minute",
      group_id, window.time_zone, DaysParam(window.days), window.start_minute, window.end_minute);
  if (!result) co_return result.error();
  co_return result->AffectedRows() > 0;
}

asio::awaitable<util::Result<bool>> DeleteGroupWindow(pg::Queryable& db, std::int64_t group_id) {
  auto result = co_await db.Query("delete from group_windows where group_id = $1", group_id);
  if (!result) co_return result.error();
  co_return result->AffectedRows() > 0;
}

std::string WindowsOfServerJson(std::string_view server_id) {
  return "coalesce((select json_agg(json_build_object('timeZone', w.time_zone, 'days', w.days, 'startMinute', "
         "w.start_minute, 'endMinute', w.end_minute) order by w.group_id) from group_windows w join server_groups g "
         "on g.id = w.group_id where " +
         TagExpressionCondition(server_id, "g.all_of", "g.any_of", "g.none_of") + "), '[]')::text";
}

asio::awaitable<util::Result<std::vector<MaintenanceWindow>>> WindowsOfServer(pg::Queryable& db,
                                                                              const std::string& machine_id) {
  auto result = co_await db.Query(kWindowsOfServer, machine_id);
  if (!result) co_return result.error();
  co_return MapRows<MaintenanceWindow>(*result, ReadWindow);
}

}  // namespace orlane::database
