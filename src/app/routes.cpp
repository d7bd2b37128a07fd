/*
 * Fills one router by calling each part's registration in turn.
 */
#include "app/routes.h"

#include "http/static_files.h"
#include "web/router.h"

namespace orlane::app {

void RegisterRoutes(http::Router& router, const api::ApiSettings& api_settings, api::common::Services services,
                    HealthSources health, MetricsSettings metrics) {
  http::RegisterStaticFiles(router);
  api::RegisterApiRoutes(router, api_settings, std::move(services));
  SetupHealthRoutes(router, std::move(health), std::move(metrics));
  // Stays last: its catch-all would otherwise take paths registered above, such as /healthz.
  web::SetupWebRouter(router);
}

}  // namespace orlane::app
