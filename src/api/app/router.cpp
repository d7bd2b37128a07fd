/*
 * Wires the app's handlers into the router as two groups with different guards. Login has no
 * app-token check, because a device that is still pairing has no paired token to present; its
 * handler judges the pairing token itself. Every server route shares one chain of steps.
 */
#include "api/app/router.h"

#include "api/app/authentication.h"
#include "api/app/packages.h"
#include "api/app/server.h"
#include "api/app/statistics.h"

namespace orlane::api::app {

void SetupRoutes(http::Router& router, common::Services services) {
  http::Router& app = router.Mount("/api/pavilo");
  {
    http::Router& login = app.Mount("/login");
    login.Use(common::ContentTypeJson());
    login.Handle("POST", "", activatePaviloToken(services));
  }
  {
    http::Router& server = app.Mount("/server/{machineId}");
    server.Use(paviloAuthentication(services.pool));
    // Needed by the handlers below, which read the server through GetServerCtx. It is registered
    // after the token check, which needs only the pool and no server record.
    server.Use(common::WithServer(services.pool));
    server.Use(common::ContentTypeJson());
    server.Handle("GET", "/statistics", getLatestDataPoints(services));
    server.Handle("GET", "/cpu", getServerCpu(services));
    server.Handle("GET", "/storage", getServerStorage(services));
    server.Handle("GET", "/network", getServerNetwork(services));
    server.Handle("PUT", "/packages/update", updateServerPackages(services));
    server.Handle("PUT", "/packages/install", installServerPackages(services));
    server.Handle("PUT", "/packages/remove", removeServerPackages(services));
  }
}

}  // namespace orlane::api::app
