#include "api/ui/router.h"

#include "api/common/audit.h"
#include "api/common/caller.h"
#include "api/ui/alerts.h"
#include "api/ui/audit.h"
#include "api/ui/authorization.h"
#include "api/ui/firewall.h"
#include "api/ui/groups.h"
#include "api/ui/logs.h"
#include "api/ui/packages.h"
#include "api/ui/pavilo.h"
#include "api/ui/relay.h"
#include "api/ui/rollouts.h"
#include "api/ui/server.h"
#include "api/ui/settings.h"
#include "api/ui/statistics.h"
#include "api/ui/systemctl.h"
#include "api/ui/tags.h"
#include "api/ui/windows.h"

namespace orlane::api::ui {

void SetupRoutes(http::Router& router, http::Step token_check, common::Services services,
                 std::chrono::seconds pairing_lifetime) {
  auto authorization = [&] { return AuthorizationMiddleware(services.pool, token_check); };
  // Every change is recorded in the audit log, with a summary of its body where that helps.
  auto audited = [&](std::string action, http::Handler handler, common::AuditSummary summary = {}) {
    return common::Audited(services.pool, std::move(action), std::move(handler), std::move(summary));
  };
  const FirewallLocks firewall_locks = std::make_shared<fleet::ServerLocks>(services.executor);
  http::Router& api = router.Mount("/api");

  http::Router& management = api.Mount("/management");
  management.Use(authorization());
  management.Use(common::ContentTypeJson());
  management.Use(common::RequireMayChange());
  management.Handle("GET", "/server", getServerList(services));
  management.Handle("GET", "/enrollment", GetEnrollmentSettings());
  management.Handle("GET", "/me", GetAccount());
  management.Handle("GET", "/audit", GetAuditLog(services));
  management.Handle("GET", "/pavilo/apps", GetPairedApps(services));
  management.Handle("DELETE", "/pavilo/apps/{id}", audited("app.revoke", RevokePairedApp(services)));
  {
    http::Router& server = management.Mount("/server/{machineId}");
    server.Use(common::WithServer(services.pool));
    server.Handle("GET", "", getServerDetails(services));
    server.Handle("PUT", "", audited("server.update", updateServer(services), SummaryOfServerUpdate));
    server.Handle("DELETE", "", audited("server.delete", deleteServer(services)));
    server.Handle("POST", "/execute", audited("server.command", sendCommand(services), SummaryOfCommand));
    server.Handle("PUT", "/auto-update", audited("auto-update.enable", enableAutoUpdates(services)));
    server.Handle("DELETE", "/auto-update", audited("auto-update.disable", disableAutoUpdates(services)));
    server.Handle("PUT", "/relay", audited("relay.assign", updateRelayClient(services), SummaryOfRelayAssignment));
    server.Handle("GET", "/firewall", getServerRules(services));
    server.Handle("PUT", "/firewall", audited("firewall.enable", enableFirewall(services, firewall_locks)));
    server.Handle("DELETE", "/firewall", audited("firewall.disable", disableFirewall(services, firewall_locks)));
    server.Handle("PUT", "/firewall/sync",
                  audited("firewall.sync.enable", enableFirewallSync(services, firewall_locks)));
    server.Handle("DELETE", "/firewall/sync", audited("firewall.sync.disable", disableFirewallSync(services)));
    server.Handle(
        "PUT", "/firewall/rules",
        audited("firewall.rules", updateRules(services, firewall_locks), SummaryOfRuleChange<database::FirewallRule>));
    server.Handle("GET", "/package/installed", getInstalledPackages(services));
    server.Handle("GET", "/package/available", getAvailablePackages(services));
    server.Handle("PUT", "/package/transaction",
                  audited("package.transaction", performPackageTransaction(services), SummaryOfPackageTransaction));
    server.Handle("GET", "/alerts/recent", GetRecentAlerts(services));
    server.Handle("GET", "/log", getLogs(services));
    server.Handle("DELETE", "/log", audited("log.clear", clearLog(services)));
    server.Handle("GET", "/systemctl", getUnits(services));
    server.Handle("PUT", "/systemctl/{unitName}/restart",
                  audited("unit.restart", restartUnit(services), SummaryOfUnit));
    server.Handle("PUT", "/systemctl/{unitName}/start", audited("unit.start", startUnit(services), SummaryOfUnit));
    server.Handle("PUT", "/systemctl/{unitName}/stop", audited("unit.stop", stopUnit(services), SummaryOfUnit));
    server.Handle("PUT", "/systemctl/{unitName}/enable", audited("unit.enable", enableUnit(services), SummaryOfUnit));
    server.Handle("PUT", "/systemctl/{unitName}/disable",
                  audited("unit.disable", disableUnit(services), SummaryOfUnit));
    server.Handle("GET", "/systemctl/{unitName}/logs", getUnitLogs(services));
    server.Handle("GET", "/tags", GetServerTagsOf(services));
    server.Handle("PUT", "/tags", audited("tags.set", ChangeServerTags(services), SummaryOfTagChange));
  }
  management.Handle("GET", "/tags", GetFleetTagsOf(services));
  management.Handle("PUT", "/tags", audited("tags.set-many", ChangeFleetTags(services), SummaryOfBulkTagChange));
  management.Handle("GET", "/groups", GetGroups(services));
  management.Handle("POST", "/groups", audited("group.create", CreateGroupOf(services), SummaryOfGroup));
  management.Handle("GET", "/groups/{groupId}", GetGroupOf(services));
  management.Handle("PUT", "/groups/{groupId}", audited("group.update", UpdateGroupOf(services), SummaryOfGroup));
  management.Handle("DELETE", "/groups/{groupId}",
                    audited("group.delete", DeleteGroupOf(services), SummaryOfGroupDeletion));
  management.Handle("GET", "/groups/{groupId}/servers", GetGroupServers(services));
  management.Handle("GET", "/groups/{groupId}/window", GetGroupWindowOf(services));
  management.Handle("PUT", "/groups/{groupId}/window",
                    audited("group.window.set", SetGroupWindowOf(services), SummaryOfWindow));
  management.Handle("DELETE", "/groups/{groupId}/window",
                    audited("group.window.delete", DeleteGroupWindowOf(services), SummaryOfWindow));
  management.Handle("GET", "/rollouts", GetRollouts(services));
  management.Handle("POST", "/rollouts", audited("rollout.create", CreateRolloutOf(services), SummaryOfRollout));
  management.Handle("GET", "/rollouts/{rolloutId}", GetRolloutOf(services));
  management.Handle("PUT", "/rollouts/{rolloutId}/pause",
                    audited("rollout.pause", PauseRollout(services), SummaryOfRolloutChange));
  management.Handle("PUT", "/rollouts/{rolloutId}/resume",
                    audited("rollout.resume", ResumeRollout(services), SummaryOfRolloutChange));
  management.Handle("PUT", "/rollouts/{rolloutId}/cancel",
                    audited("rollout.cancel", CancelRollout(services), SummaryOfRolloutChange));
  {
    http::Router& global = management.Mount("/global-firewall");
    global.Use(common::ContentTypeJson());
    global.Handle("GET", "", getGlobalRules(services));
    global.Handle("PUT", "",
                  audited("firewall.global-rules", updateGlobalRules(services, firewall_locks),
                          SummaryOfRuleChange<database::GlobalFirewallRule>));
  }
  management.Handle("PUT", "/server/all/package/update", audited("package.update-all", updateAllServers(services)));

  http::Router& streaming = api.Mount("/streaming");
  streaming.Use(authorization());
  {
    http::Router& server = streaming.Mount("/server/{machineId}");
    server.Use(common::WithServer(services.pool));
    server.Handle("GET", "/systemctl/{unitName}/logs", streamLogs(services));
  }
  {
    http::Router& pavilo = streaming.Mount("/pavilo");
    // Opening the dialog stores a pairing code: only for those who may change things.
    pavilo.Use(common::RequireMayChange(common::ChangeCheck::Always));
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
  // The registration key lets machines into the fleet: not for an account that may only read.
  settings.Use(common::RequireMayChange(common::ChangeCheck::Always));
  settings.Use(common::ContentTypeJson());
  settings.Handle("GET", "/{key}", getSettingsValue());
}

}  // namespace orlane::api::ui
