#include "api/relay/router.h"

#include "api/relay/config.h"

namespace orlane::api::relay {

void SetupRoutes(http::Router& router, http::Step token_check, http::Step content_type_json,
                 common::Services services) {
  http::Router& relay_api = router.Mount("/api/relay");
  relay_api.Use(std::move(token_check));
  relay_api.Use(std::move(content_type_json));
  relay_api.Handle("PUT", "/config/change", relayNotification(std::move(services)));
}

}  // namespace orlane::api::relay
