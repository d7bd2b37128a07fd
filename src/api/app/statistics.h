#pragma once
// The app's view of a server's latest measurement.

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::app {

// GET /api/pavilo/server/{machineId}/statistics: 200 with the latest measurement; 500 "Failed
// to fetch latest data point" (also when the server has none yet).
http::Handler getLatestDataPoints(common::Services services);

}  // namespace orlane::api::app
