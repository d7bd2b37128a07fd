/*
 * Mounts the notification route behind two steps that arrive by value, so the caller can give the
 * same token check to other routers too.
 */
#include "api/relay/router.h"

#include "api/relay/config.h"

namespace orlane::api::relay {

void SetupRoutes(http::Router& router, http::Step tokenCheck, http::Step contentTypeJson,
                 common::Services services) {
  http::Router& relayApi = router.Mount("/api/relay");
  relayApi.Use(std::move(tokenCheck));
  relayApi.Use(std::move(contentTypeJson));
  relayApi.Handle("PUT", "/config/change", relayNotification(std::move(services)));
}

}  // namespace orlane::api::relay
