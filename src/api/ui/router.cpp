#include "api/ui/router.h"

#include "api/ui/alerts.h"
#include "api/ui/authorization.h"
#include "api/ui/firewall.h"
#include "api/ui/logs.h"
#include "api/ui/packages.h"
#include "api/ui/pavilo.h"
#include "api/ui/relay.h"
#include "api/ui/server.h"
#include "api/ui/settings.h"
#include "api/ui/statistics.h"
#include "api/ui/systemctl.h"

namespace orlane::api::ui {

void SetupRoutes(http::Router& router, http::Step token_check, common::Services services,
                 std::chrono::seconds pairing_lifetime) {
  auto authorization = [&] { return AuthorizationMiddleware(services.pool, token_check); };
  const FirewallLocks firewall_locks = std::make_shared<fleet::ServerLocks>(services.executor);
  http::Router& api = router.Mount("/api");

  http::Router& management = api.Mount("/management");
  management.Use(authorization());
  management.Use(common::ContentTypeJson());
  management.Handle("GET", "/server", getServerList(services));
  management.Handle("GET", "/enrollment", GetEnrollmentSettings());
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
    server.Handle("GET", "/firewall", getServerRules(services));
    server.Handle("PUT", "/firewall", enableFirewall(services, firewall_locks));
    server.Handle("DELETE", "/firewall", disableFirewall(services, firewall_locks));
    server.Handle("PUT", "/firewall/sync", enableFirewallSync(services, firewall_locks));
    server.Handle("DELETE", "/firewall/sync", disableFirewallSync(services));
    server.Handle("PUT", "/firewall/rules", updateRules(services, firewall_locks));
    server.Handle("GET", "/package/installed", getInstalledPackages(services));
    server.Handle("GET", "/package/available", getAvailablePackages(services));
    server.Handle("PUT", "/package/transaction", performPackageTransaction(services));
    server.Handle("GET", "/alerts/recent", GetRecentAlerts(services));
    server.Handle("GET", "/log", getLogs(services));
    server.Handle("DELETE", "/log", clearLog(services));
    server.Handle("GET", "/systemctl", getUnits(services));
    server.Handle("PUT", "/systemctl/{unitName}/restart", restartUnit(services));
    server.Handle("PUT", "/systemctl/{unitName}/start", startUnit(services));
    server.Handle("PUT", "/systemctl/{unitName}/stop", stopUnit(services));
    server.Handle("PUT", "/systemctl/{unitName}/enable", enableUnit(services));
    server.Handle("PUT", "/systemctl/{unitName}/disable", disableUnit(services));
    server.Handle("GET", "/systemctl/{unitName}/logs", getUnitLogs(services));
  }
  {
    http::Router& global = management.Mount("/global-firewall");
    global.Use(common::ContentTypeJson());
    global.Handle("GET", "", getGlobalRules(services));
    global.Handle("PUT", "", updateGlobalRules(services, firewall_locks));
  }
  management.Handle("PUT", "/server/all/package/update", updateAllServers(services));

  http::Router& streaming = api.Mount("/streaming");
  streaming.Use(authorization());
  {
    http::Router& server = streaming.Mount("/server/{machineId}");
    server.Use(common::WithServer(services.pool));
    server.Handle("GET", "/systemctl/{unitName}/logs", streamLogs(services));
  }
  {
    http::Router& pavilo = streaming.Mount("/pavilo");
    pavilo.Handle("GET", "/login", generateAuthenticationUrl(services, pairing_lifetime));
  }

  http::Router& analytics = api.Mount("/analytics/{machineId}");
  analytics.Use(authorization());
  analytics.Use(common::WithServer(services.pool));
  analytics.Use(common::ContentTypeJson());
  analytics.Handle("GET", "/cpu", getCpuDataPoints(services));
  analytics.Handle("GET", "/memory", getMemoryDataPoints(services));
  analytics.Handle("GET", "/disk", getDiskDataPoints(services));
  analytics.Handle("GET", "/block-device", getBlockDeviceDataPoints(services));
  analytics.Handle("GET", "/cpu/alerts", getCpuAlerts(services));
  analytics.Handle("GET", "/memory/alerts", getMemoryAlerts(services));
  analytics.Handle("GET", "/disk/alerts", getDiskAlerts(services));
  analytics.Handle("GET", "/block-device/alerts", getBlockDeviceAlerts(services));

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
