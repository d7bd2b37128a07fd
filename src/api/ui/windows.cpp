#include "api/ui/windows.h"

#include <charconv>
#include <cstdio>
#include <optional>

#include "api/common/answer.h"
#include "database/groups.h"
#include "database/pg/pool.h"
#include "database/windows.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

using common::SendError;
using common::Services;

namespace {

std::optional<std::int64_t> GroupIdOf(const http::Request& req) {
  const std::string_view text = req.PathVar("groupId");
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

std::string Clock(std::int64_t minute) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(minute / 60 % 100), static_cast<int>(minute % 60));
  return text;
}

// Answers 404 when the group does not exist; true when it does.
asio::awaitable<bool> GroupExists(Services& services, std::int64_t id, http::ResponseWriter& w) {
  auto group = co_await database::GetGroup(*services.pool, id);
  if (!group) {
    co_await SendError(w, 500, "Failed to fetch group", group.error());
    co_return false;
  }
  if (!*group) {
    co_await SendError(w, 404, "Group not found");
    co_return false;
  }
  co_return true;
}

// What a window route does for the group of the path's id.
using GroupWindowAction = asio::awaitable<void> (*)(Services& services, std::int64_t group_id, http::Request& req,
                                                    http::ResponseWriter& w);

// The route's handler: 404 "Group not found" for an id that names no group (looked up first when
// `look_up`; otherwise the action's own write finds it), then the action.
http::Handler ForGroup(Services services, bool look_up, GroupWindowAction action) {
  return [services, look_up, action](http::Request& req, http::ResponseWriter& w) mutable -> asio::awaitable<void> {
    auto id = GroupIdOf(req);
    if (!id) {
      co_await SendError(w, 404, "Group not found");
      co_return;
    }
    if (look_up && !co_await GroupExists(services, *id, w)) co_return;
    co_await action(services, *id, req, w);
  };
}

asio::awaitable<void> GetWindow(Services& services, std::int64_t group_id, http::Request& /*req*/,
                                http::ResponseWriter& w) {
  auto window = co_await database::GetGroupWindow(*services.pool, group_id);
  if (!window) {
    co_await SendError(w, 500, "Failed to fetch window", window.error());
  } else if (!*window) {
    co_await SendError(w, 404, "No maintenance window");
  } else {
    co_await common::SendJson(w, **window);
  }
}

asio::awaitable<void> SetWindow(Services& services, std::int64_t group_id, http::Request& req,
                                http::ResponseWriter& w) {
  auto window = util::ParseJson<database::MaintenanceWindow>(req.Body());
  if (!window) {
    co_await SendError(w, 400, "Invalid window: " + window.error().Message());
    co_return;
  }
  if (auto ok = database::NormalizeWindow(*window); !ok) {
    co_await SendError(w, 400,
                       "Invalid window: " + ok.error().Message().substr(std::string("invalid window: ").size()));
    co_return;
  }
  auto stored = co_await database::SetGroupWindow(*services.pool, group_id, *window);
  if (!stored) {
    co_await SendError(w, 500, "Failed to store window", stored.error());
  } else if (!*stored) {
    co_await SendError(w, 404, "Group not found");
  } else {
    co_await common::SendJson(w, *window);
  }
}

asio::awaitable<void> DeleteWindow(Services& services, std::int64_t group_id, http::Request& /*req*/,
                                   http::ResponseWriter& w) {
  auto deleted = co_await database::DeleteGroupWindow(*services.pool, group_id);
  if (!deleted) {
    co_await SendError(w, 500, "Failed to delete window", deleted.error());
  } else if (!*deleted) {
    co_await SendError(w, 404, "No maintenance window");
  } else {
    w.WriteHeader(204);
  }
}

}  // namespace

http::Handler GetGroupWindowOf(Services services) { return ForGroup(std::move(services), true, GetWindow); }

http::Handler SetGroupWindowOf(Services services) { return ForGroup(std::move(services), false, SetWindow); }

http::Handler DeleteGroupWindowOf(Services services) { return ForGroup(std::move(services), true, DeleteWindow); }

std::string SummaryOfWindow(const http::Request& req) {
  std::string group = "group " + std::string(req.PathVar("groupId"));
  if (req.Method() == "DELETE") return group;
  auto window = util::ParseJson<database::MaintenanceWindow>(req.Body());
  if (!window) return {};
  std::string days;
  for (const std::string& day : window->days) days += (days.empty() ? "" : ", ") + day.substr(0, 8);
  return group + ": " + days + " " + Clock(window->start_minute) + "-" + Clock(window->end_minute) + " " +
         window->time_zone.substr(0, 64);
}

}  // namespace orlane::api::ui
