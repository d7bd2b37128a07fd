#pragma once
// The WireGuard configuration of an agent's relay VPN client.

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::quillet {

// GET /api/server/{machineId}/wireguard, behind the communication token check: 200 with the
// configuration file exactly as the relay service delivers it (text/plain). 404 with no body
// on any failure, including a server without a relay client.
http::Handler getWireguardConfig(common::Services services);

}  // namespace orlane::api::quillet
