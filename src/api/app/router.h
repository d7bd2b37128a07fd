#pragma once
// The app API under "/api/pavilo".

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::app {

// Registers the prefix "/api/pavilo" with "/login" (JSON; POST activates a pairing) and
// "/server/{machineId}" (paviloAuthentication, WithServer, JSON; the app's server routes).
void SetupRoutes(http::Router& router, common::Services services);

}  // namespace orlane::api::app
