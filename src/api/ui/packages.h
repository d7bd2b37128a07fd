#pragma once
// The operators' handlers for a managed server's packages: the installed and the available
// packages. Both run behind WithServer and take the server from GetServerCtx.

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::ui {

// GET .../package/installed: 200 with the installed packages, pending updates first, then by
// name; 500 "Failed to fetch packages".
http::Handler getInstalledPackages(common::Services services);
// GET .../package/available?keyword=&limit=: 200 with at most `limit` (default 50) packages
// that are not installed, closest to `keyword` first; 500 "Failed to fetch packages" (also for
// a negative limit, which the database refuses).
http::Handler getAvailablePackages(common::Services services);

}  // namespace orlane::api::ui
