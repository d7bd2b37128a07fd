#include "app/routes.h"

#include "http/static_files.h"
#include "web/router.h"

namespace orlane::app {

void RegisterRoutes(http::Router& router, const api::ApiSettings& api_settings, api::common::Services services) {
  http::RegisterStaticFiles(router);
  api::RegisterApiRoutes(router, api_settings, std::move(services));
  web::SetupWebRouter(router);
}

}  // namespace orlane::app
