/*
 * Registers the app's routes and decides which of them are audited. Pairing under "/login" has no
 * app-token check, because the app has no paired token yet; the routes under "/server/{machineId}"
 * go through paviloAuthentication and WithServer. The requests that change something are wrapped
 * by the local `audited` helper, the four reads are not.
 */
#include "api/app/router.h"

#include "api/app/authentication.h"
#include "api/app/packages.h"
#include "api/app/server.h"
#include "api/app/statistics.h"
#include "api/common/audit.h"

namespace orlane::api::app {

namespace {

// "install 2" for a body of two package names.
common::AuditSummary CountedPackages(std::string verb) {
  return [verb = std::move(verb)](const http::Request& req) {
    auto names = util::ParseJson<std::vector<std::string>>(req.Body());
    // The handler parses the same body for itself; one that does not decode gives an empty summary
    // here and a 400 there.
    return names ? verb + " " + std::to_string(names->size()) : std::string();
  };
}

// The app that pairs names itself by its device name; only a pairing that succeeded is recorded.
common::Caller PairingApp(const http::Request& req) {
  auto body = util::ParseJson<activate>(req.Body());
  return common::Caller{
      .kind = "app", .subject = "app", .name = body ? body->deviceName : std::string(), .may_change = true};
}

}  // namespace

void SetupRoutes(http::Router& router, common::Services services) {
  // Captures `services` by reference, which holds because it is called only inside SetupRoutes;
  // each wrapped handler gets its own pool pointer. Without an actor, Audited takes the caller
  // from the request.
  auto audited = [&](std::string action, http::Handler handler, common::AuditSummary summary,
                     common::AuditActor actor = {}) {
    return common::Audited(services.pool, std::move(action), std::move(handler), std::move(summary), std::move(actor));
  };
  http::Router& app = router.Mount("/api/pavilo");
  {
    http::Router& login = app.Mount("/login");
    login.Use(common::ContentTypeJson());
    login.Handle("POST", "", audited("app.pair", activatePaviloToken(services), {}, PairingApp));
  }
  {
    http::Router& server = app.Mount("/server/{machineId}");
    server.Use(paviloAuthentication(services.pool));
    server.Use(common::WithServer(services.pool));
    server.Use(common::ContentTypeJson());
    server.Handle("GET", "/statistics", getLatestDataPoints(services));
    server.Handle("GET", "/cpu", getServerCpu(services));
    server.Handle("GET", "/storage", getServerStorage(services));
    server.Handle("GET", "/network", getServerNetwork(services));
    // An update has no names to count, so its summary is a fixed word.
    server.Handle("PUT", "/packages/update",
                  audited("package.transaction", updateServerPackages(services),
                          [](const http::Request&) { return std::string("update"); }));
    server.Handle("PUT", "/packages/install",
                  audited("package.transaction", installServerPackages(services), CountedPackages("install")));
    server.Handle("PUT", "/packages/remove",
                  audited("package.transaction", removeServerPackages(services), CountedPackages("remove")));
  }
}

}  // namespace orlane::api::app
