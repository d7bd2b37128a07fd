#pragma once
// Maintenance windows of groups: a weekly time span in a time zone inside which the servers of
// the group may be updated, by rollouts and by the automatic update of the package refresh.
// A window opens on each of its days at `start_minute` and closes at `end_minute` of the same
// day, or of the next day when `end_minute` is at or before `start_minute` (a window that crosses
// midnight belongs to the day it opens). A server in several groups with windows may be updated
// inside any of them; a server in no group with a window at any time.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "database/pg/pool.h"
#include "util/fields.h"
#include "util/result.h"
#include "util/time_zone.h"

namespace orlane::database {

namespace asio = boost::asio;

struct MaintenanceWindow {
  std::string time_zone;          // "Europe/Berlin"
  std::vector<std::string> days;  // "mon" to "sun", in week order
  std::int64_t start_minute = 0;  // 0 to 1439
  std::int64_t end_minute = 0;    // 0 to 1440
};
constexpr auto FieldsOf(const MaintenanceWindow* /*record*/) {
  using util::JsonField;
  return std::tuple{JsonField("timeZone", &MaintenanceWindow::time_zone), JsonField("days", &MaintenanceWindow::days),
                    JsonField("startMinute", &MaintenanceWindow::start_minute),
                    JsonField("endMinute", &MaintenanceWindow::end_minute)};
}

// Checks the window ("invalid window: <reason>": an unknown zone, no day, an unknown or repeated
// day, a minute out of range, start equal to end) and puts its days in week order.
util::Status NormalizeWindow(MaintenanceWindow& window);

// Whether `when` lies inside the window (normalized; its zone known).
bool IsInsideWindow(const MaintenanceWindow& window, const util::TimeZone& zone,
                    std::chrono::system_clock::time_point when);
// Whether a server whose groups have these windows may be updated at `when`: without windows
// always, otherwise inside one of them. A window whose zone can no longer be read counts as
// closed.
bool MayUpdateAt(const std::vector<MaintenanceWindow>& windows, std::chrono::system_clock::time_point when);
// The first time from `from` on at which a server with these windows may be updated: `from`
// itself when MayUpdateAt(windows, from), otherwise the next opening of one of the windows
// (windows whose zone can no longer be read never open). Nullopt when none opens within eight
// days.
std::optional<std::chrono::system_clock::time_point> NextOpening(const std::vector<MaintenanceWindow>& windows,
                                                                 std::chrono::system_clock::time_point from);

// The group's window, or nullopt.
asio::awaitable<util::Result<std::optional<MaintenanceWindow>>> GetGroupWindow(pg::Queryable& db,
                                                                               std::int64_t group_id);
// Stores a normalized window for the group; false when there is no such group.
asio::awaitable<util::Result<bool>> SetGroupWindow(pg::Queryable& db, std::int64_t group_id,
                                                   const MaintenanceWindow& window);
// False when the group had no window.
asio::awaitable<util::Result<bool>> DeleteGroupWindow(pg::Queryable& db, std::int64_t group_id);
// An SQL expression: the text of a JSON array of the windows (each as its JSON answer) of every
// group that the server whose id is the SQL expression `server_id` belongs to; read it with
// ReadJsonColumn. Built from that name only, never from input.
std::string WindowsOfServerJson(std::string_view server_id);
// The windows of every group the server belongs to.
asio::awaitable<util::Result<std::vector<MaintenanceWindow>>> WindowsOfServer(pg::Queryable& db,
                                                                              const std::string& machine_id);

}  // namespace orlane::database
