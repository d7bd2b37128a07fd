#include "api/ui/router.h"

#include "api/ui/authorization.h"
#include "api/ui/relay.h"
#include "api/ui/server.h"
#include "api/ui/settings.h"

namespace orlane::api::ui {

void SetupRoutes(http::Router& router, http::Step tokenCheck, common::Services services) {
  auto authorization = [&] { return AuthorizationMiddleware(services.pool, tokenCheck); };
  http::Router& api = router.Mount("/api");

  http::Router& management = api.Mount("/management");
  management.Use(authorization());
  management.Use(common::ContentTypeJson());
  management.Handle("GET", "/server", getServerList(services));
  {
    http::Router& server = management.Mount("/server/{machineId}");
    server.Use(common::WithServer(services.pool));
    server.Handle("GET", "", getServerDetails(services));
    server.Handle("PUT", "", updateServer(services));
    server.Handle("DELETE", "", deleteServer(services));
    server.Handle("POST", "/execute", sendCommand(services));
    server.Handle("PUT", "/auto-update", enableAutoUpdates(services));
    server.Handle("DELETE", "/auto-update", disableAutoUpdates(services));
    server.Handle("PUT", "/relay", updateRelayClient(services));
  }
  management.Handle("PUT", "/server/all/package/update", updateAllServers(services));

  http::Router& relay = api.Mount("/relay");
  relay.Use(authorization());
  relay.Use(common::ContentTypeJson());
  relay.Handle("GET", "/client", getRelayClients(services));
  relay.Handle("GET", "/client/available", getAvailableRelayClients(services));

  http::Router& settings = api.Mount("/settings");
  settings.Use(authorization());
  settings.Use(common::ContentTypeJson());
  settings.Handle("GET", "/{key}", getSettingsValue());
}

}  // namespace orlane::api::ui
