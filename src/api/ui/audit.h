#pragma once
// The audit log, the signed-in caller and the paired apps, as the web interface reads and
// changes them.

#include <string>

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::ui {

// The audit summaries of the web API's changes, from their bodies (empty for a body that does
// not decode: the handler refused it). Package and rule lists are counted, never listed.
std::string SummaryOfServerUpdate(const http::Request& req);        // name "web", billing period 1, cost 4.5
std::string SummaryOfCommand(const http::Request& req);             // reboot, shutdown, unknown command
std::string SummaryOfPackageTransaction(const http::Request& req);  // remove 1, update, install 2
std::string SummaryOfUnit(const http::Request& req);                // unit nginx.service
template <class Rule>
std::string SummaryOfRuleChange(const http::Request& req);       // add 2, remove 1
std::string SummaryOfRelayAssignment(const http::Request& req);  // relay server 1, client 2

// GET /api/management/audit: 200 {"entries":[...], "next": <id> or null}, newest first. Query:
// server (machine id), actor (subject or name), action, from and to (RFC 3339; from inclusive, to
// exclusive), limit (1 and up, default 50, more than 500 gives 500) and before (the "next" of
// the page before). A malformed parameter: 400 "Invalid <name>"; a database error: 500
// "Failed to fetch audit log".
http::Handler GetAuditLog(common::Services services);

// GET /api/management/me: 200 {"kind":..., "subject":..., "name":..., "operator": true|false},
// the caller as the audit log names it and whether it may change things.
http::Handler GetAccount();

// GET /api/management/pavilo/apps: 200 with the paired apps [{"id", "deviceName", "pairedAt",
// "lastSeen"}], the most recently paired first; 500 "Failed to fetch paired apps".
http::Handler GetPairedApps(common::Services services);

// DELETE /api/management/pavilo/apps/{id}: revokes the app (its token is refused from then on):
// 204; 404 "App not found" for an id that names no paired app; 500 "Failed to revoke app". The
// audit summary names the device.
http::Handler RevokePairedApp(common::Services services);

}  // namespace orlane::api::ui
