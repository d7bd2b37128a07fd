#pragma once
// The agent API: enrolment with the registration key, and the firewall and WireGuard
// configuration of an enrolled machine with its communication token.

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::quillet {

// Registers the prefix "/api/server/{machineId}" (communication token check) with GET
// "/firewall" and GET "/wireguard", then the prefix "/api/server/enroll" (registration key
// check) with POST "". `services` must outlive the router.
void SetupRoutes(http::Router& router, common::Services services);

}  // namespace orlane::api::quillet
