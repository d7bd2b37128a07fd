#pragma once
// The web API under "/api": the operators' routes.

#include <chrono>

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::ui {

// Registers the prefix "/api" with its groups in this order: "/management" (authorization,
// JSON), with "/server/{machineId}" (WithServer) and "/global-firewall" (JSON) inside;
// "/streaming" (authorization), with the live journal under "/server/{machineId}" (WithServer)
// and the pairing stream under "/pavilo"; "/analytics/{machineId}" (authorization, WithServer,
// JSON); "/relay" (authorization, JSON); and GET "/settings/{key}" (authorization, JSON). `tokenCheck` is the OpenID
// Connect step that the authorization falls back to; pairing tokens expire after `pairingLifetime`.
void SetupRoutes(http::Router& router, http::Step token_check, common::Services services,
                 std::chrono::seconds pairing_lifetime);

}  // namespace orlane::api::ui
