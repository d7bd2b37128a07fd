#pragma once
// The operators' handlers for rollouts (database/rollouts.h): list, create and read them, and
// pause, resume or cancel one.

#include <string>

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::ui {

// GET /api/management/rollouts: 200 with the 100 newest rollouts, newest first, each with its
// counts and without its servers; 500 "Failed to fetch rollouts".
http::Handler GetRollouts(common::Services services);
// POST /api/management/rollouts with {"groupId", "firstWaveCount" or "firstWavePercent",
// "waveSize", "waveWaitSeconds", "maxFailures"}: 201 with the rollout and its servers; 400
// "Invalid rollout: <reason>" (a body that does not decode, a bad plan, a group without servers);
// 404 "Group not found"; 409 "A rollout of this group is active".
http::Handler CreateRolloutOf(common::Services services);
// GET /api/management/rollouts/{rolloutId}: 200 with the rollout and its servers by wave and
// host name; 404 "Rollout not found" (also for an id that is not a number). With
// `servers=<offset>,<limit>` (a limit of 0 to 500) only that part of its servers, with
// `state=<state>` only its servers in that state (both together: that part of those); the counts
// are always over all its servers. 400 "Invalid server page: <reason>" for a malformed one.
http::Handler GetRolloutOf(common::Services services);
// PUT /api/management/rollouts/{rolloutId}/pause, /resume, /cancel: 200 with the rollout; 404;
// 409 "Rollout is <state>" when its state does not allow the change.
http::Handler PauseRollout(common::Services services);
http::Handler ResumeRollout(common::Services services);
http::Handler CancelRollout(common::Services services);

// The audit summaries: `group 3, first wave 10%, waves of 5, wait 60 s, at most 0 failures`
// (empty for a body that does not decode), and `rollout 7` for a change of state.
std::string SummaryOfRollout(const http::Request& req);
std::string SummaryOfRolloutChange(const http::Request& req);

}  // namespace orlane::api::ui
