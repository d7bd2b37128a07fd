#pragma once
// The server's router tree, as start-up builds it.

#include "api/common/context.h"
#include "api/router.h"
#include "app/health.h"
#include "http/router.h"

namespace orlane::app {

// Registers every route of the server on `router`, in the order they are tried: the static files
// under "/static/", the API under "/api" (api::RegisterApiRoutes), the health, readiness and
// metrics routes (SetupHealthRoutes), then the web page's routes (web::SetupWebRouter: the API
// description and its page, and the catch-all of the page). `services` and `health` must outlive
// the router.
void RegisterRoutes(http::Router& router, const api::ApiSettings& api_settings, api::common::Services services,
                    HealthSources health, MetricsSettings metrics);

}  // namespace orlane::app
