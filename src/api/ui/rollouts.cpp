#include "api/ui/rollouts.h"

#include <charconv>
#include <optional>

#include "api/common/answer.h"
#include "api/common/caller.h"
#include "database/pg/pool.h"
#include "database/rollouts.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

using common::SendError;
using common::Services;

namespace {

constexpr std::int64_t kListedRollouts = 100;

std::optional<std::int64_t> RolloutId(const http::Request& req) {
  const std::string_view text = req.PathVar("rolloutId");
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

constexpr std::int64_t kMaxServerOffset = 1'000'000'000;

std::optional<std::int64_t> Number(std::string_view text, std::int64_t most) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > most) return std::nullopt;
  return n;
}

// The slice of servers that the query asks for (`servers=<offset>,<limit>`, `state=<state>`), or
// the reason it is refused.
util::Result<database::RolloutServerSlice> SliceOf(const http::Request& req) {
  database::RolloutServerSlice slice;
  if (req.HasQuery("servers")) {
    const std::string page = req.Query("servers");
    const std::size_t comma = page.find(',');
    const auto offset = Number(std::string_view(page).substr(0, comma), kMaxServerOffset);
    const auto limit = comma == std::string::npos
                           ? std::nullopt
                           : Number(std::string_view(page).substr(comma + 1), database::kMaxRolloutServerPage);
    if (!offset || !limit) return util::Error("servers is <offset>,<limit> with a limit of 0 to 500");
    slice.offset = *offset;
    slice.limit = *limit;
  }
  if (req.HasQuery("state")) {
    std::string state = req.Query("state");
    if (state != "waiting" && state != "running" && state != "done" && state != "failed" && state != "skipped") {
      return util::Error("state is waiting, running, done, failed or skipped");
    }
    slice.state = std::move(state);
  }
  return slice;
}

asio::awaitable<void> SendFetched(http::ResponseWriter& w,
                                  const util::Result<std::optional<database::Rollout>>& rollout, int status) {
  if (!rollout) {
    co_await SendError(w, 500, "Failed to fetch rollout", rollout.error());
  } else if (!*rollout) {
    co_await SendError(w, 404, "Rollout not found");
  } else {
    co_await w.Send(status, util::ToJson(**rollout));
  }
}

asio::awaitable<void> SendRollout(http::ResponseWriter& w, database::pg::Pool& pool, std::int64_t id, int status) {
  auto rollout = co_await database::GetRollout(pool, id);
  co_await SendFetched(w, rollout, status);
}

http::Handler ChangeState(Services services, database::RolloutCommand command) {
  return [services, command](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto id = RolloutId(req);
    if (!id) {
      co_await SendError(w, 404, "Rollout not found");
      co_return;
    }
    auto changed = co_await database::ChangeRolloutState(*services.pool, *id, command);
    if (!changed) {
      if (database::IsRolloutStateRefused(changed.error())) {
        co_await SendError(w, 409,
                           "Rollout is " + changed.error().Message().substr(std::string("the rollout is ").size()));
      } else {
        co_await SendError(w, 500, "Failed to change rollout", changed.error());
      }
      co_return;
    }
    if (!*changed) {
      co_await SendError(w, 404, "Rollout not found");
      co_return;
    }
    co_await SendRollout(w, *services.pool, *id, 200);
  };
}

}  // namespace

http::Handler GetRollouts(Services services) {
  return [services](http::Request& /*req*/, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto rollouts = co_await database::ListRollouts(*services.pool, kListedRollouts);
    if (!rollouts) {
      co_await SendError(w, 500, "Failed to fetch rollouts", rollouts.error());
      co_return;
    }
    co_await common::SendJson(w, *rollouts);
  };
}

http::Handler CreateRolloutOf(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto plan = util::ParseJson<database::RolloutPlan>(req.Body());
    if (!plan) {
      co_await SendError(w, 400, "Invalid rollout: " + plan.error().Message());
      co_return;
    }
    if (auto ok = database::ValidateRolloutPlan(*plan); !ok) {
      co_await SendError(w, 400,
                         "Invalid rollout: " + ok.error().Message().substr(std::string("invalid rollout: ").size()));
      co_return;
    }
    const auto caller = common::CallerOf(req);
    std::string created_by;
    if (caller) created_by = caller->name.empty() ? caller->subject : caller->name;
    auto id = co_await database::CreateRollout(*services.pool, *plan, created_by);
    if (!id) {
      if (database::IsRolloutGroupMissing(id.error())) {
        co_await SendError(w, 404, "Group not found");
      } else if (database::IsRolloutGroupEmpty(id.error())) {
        co_await SendError(w, 400, "Invalid rollout: the group has no servers");
      } else if (database::IsRolloutActive(id.error())) {
        co_await SendError(w, 409, "A rollout of this group is active");
      } else {
        co_await SendError(w, 500, "Failed to create rollout", id.error());
      }
      co_return;
    }
    co_await SendRollout(w, *services.pool, *id, 201);
  };
}

http::Handler GetRolloutOf(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto id = RolloutId(req);
    if (!id) {
      co_await SendError(w, 404, "Rollout not found");
      co_return;
    }
    if (!req.HasQuery("servers") && !req.HasQuery("state")) {
      co_await SendRollout(w, *services.pool, *id, 200);
      co_return;
    }
    auto slice = SliceOf(req);
    if (!slice) {
      co_await SendError(w, 400, "Invalid server page: " + slice.error().Message());
      co_return;
    }
    auto rollout = co_await database::GetRolloutSlice(*services.pool, *id, *slice);
    co_await SendFetched(w, rollout, 200);
  };
}

http::Handler PauseRollout(Services services) { return ChangeState(services, database::RolloutCommand::Pause); }
http::Handler ResumeRollout(Services services) { return ChangeState(services, database::RolloutCommand::Resume); }
http::Handler CancelRollout(Services services) { return ChangeState(services, database::RolloutCommand::Cancel); }

std::string SummaryOfRollout(const http::Request& req) {
  auto plan = util::ParseJson<database::RolloutPlan>(req.Body());
  if (!plan) return {};
  std::string first = plan->first_wave_percent ? std::to_string(*plan->first_wave_percent) + "%"
                                               : std::to_string(plan->first_wave_count.value_or(0));
  return "group " + std::to_string(plan->group_id) + ", first wave " + first + ", waves of " +
         std::to_string(plan->wave_size) + ", wait " + std::to_string(plan->wave_wait_seconds) + " s, at most " +
         std::to_string(plan->max_failures) + " failures";
}

std::string SummaryOfRolloutChange(const http::Request& req) {
  return "rollout " + std::string(req.PathVar("rolloutId"));
}

}  // namespace orlane::api::ui
