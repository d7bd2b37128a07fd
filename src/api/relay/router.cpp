#include "api/relay/router.h"

#include "api/common/audit.h"
#include "api/common/caller.h"
#include "api/relay/config.h"

namespace orlane::api::relay {

void SetupRoutes(http::Router& router, http::Step token_check, http::Step content_type_json,
                 common::Services services) {
  http::Router& relay_api = router.Mount("/api/relay");
  relay_api.Use(std::move(token_check));
  relay_api.Use(std::move(content_type_json));
  // The change pushes a new configuration to every server of the relay: an account that may only
  // read may not ask for it, and it is audited like the operators' changes.
  relay_api.Use(common::RequireMayChange());
  auto pool = services.pool;
  relay_api.Handle("PUT", "/config/change",
                   common::Audited(std::move(pool), "relay.reconfigure", relayNotification(std::move(services))));
}

}  // namespace orlane::api::relay
