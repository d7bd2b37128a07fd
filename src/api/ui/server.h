#pragma once
// The operators' handlers for managed servers: list, details, billing fields, delete, reboot
// and shutdown, automatic updates, and the update of all servers. Handlers of routes with
// {machineId} run behind WithServer and take the server from GetServerCtx.

#include <cstdint>
#include <string>
#include <tuple>

#include "api/common/context.h"
#include "http/router.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::api::ui {

// The body of updateServer; a member left out counts as empty or zero. A body that is neither
// an object nor null fails to read.
struct ServerUpdate {
  std::string serverName;
  std::int64_t billingPeriod = 0;
  float cost = 0;
};
constexpr auto FieldsOf(const ServerUpdate* /*record*/) {
  return std::tuple{util::JsonField("serverName", &ServerUpdate::serverName),
                    util::JsonField("billingPeriod", &ServerUpdate::billingPeriod),
                    util::JsonField("cost", &ServerUpdate::cost)};
}
util::Status ReadJson(const boost::json::value& v, ServerUpdate& u);

// GET /api/management/server[?with-stats]: 200 with the servers; 500 "Failed to fetch servers".
http::Handler getServerList(common::Services services);
// GET /api/management/server/{machineId}: the full server with its relay client (when it has
// both relay ids); 500 "Failed to fetch server".
http::Handler getServerDetails(common::Services services);
// PUT /api/management/server/{machineId}: replaces serverName, billingPeriod and cost; 204;
// 400 "Failed to decode request body"; 500 "Failed to save server".
http::Handler updateServer(common::Services services);
// DELETE /api/management/server/{machineId}: 204; 500 "Failed to delete server".
http::Handler deleteServer(common::Services services);
// POST /api/management/server/{machineId}/execute with "reboot" or "shutdown": 204;
// 400 "Invalid command"; 500 "Failed to reboot server" / "Failed to shutdown server".
http::Handler sendCommand(common::Services services);
// PUT / DELETE /api/management/server/{machineId}/auto-update: 204;
// 500 "Failed to enable auto-updates" / "Failed to disable auto-updates".
http::Handler enableAutoUpdates(common::Services services);
http::Handler disableAutoUpdates(common::Services services);
// PUT /api/management/server/all/package/update: 202 at once; a detached task updates the
// packages of every online server without package work, one after the other. One run at a
// time: a request while a run goes on is answered 202 as well and starts nothing.
http::Handler updateAllServers(common::Services services);

}  // namespace orlane::api::ui
