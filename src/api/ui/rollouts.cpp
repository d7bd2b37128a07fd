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

asio::awaitable<void> SendRollout(http::ResponseWriter& w, database::pg::Pool& pool, std::int64_t id, int status) {
  auto rollout = co_await database::GetRollout(pool, id);
  if (!rollout) {
    co_await SendError(w, 500, "Failed to fetch rollout", rollout.error());
  } else if (!*rollout) {
    co_await SendError(w, 404, "Rollout not found");
  } else {
    co_await w.Send(status, util::ToJson(**rollout));
  }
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
    co_await SendRollout(w, *services.pool, *id, 200);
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
