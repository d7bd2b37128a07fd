/*
 * Splits the agent API into two mounts, each with a check of its own, because a machine that is
 * still enrolling cannot be asked for the communication token of an enrolled one.
 */
#include "api/quillet/router.h"

#include "api/quillet/authentication.h"
#include "api/quillet/enroll.h"
#include "api/quillet/firewall.h"
#include "api/quillet/wireguard.h"

namespace orlane::api::quillet {

void SetupRoutes(http::Router& router, common::Services services) {
  http::Router& agent = router.Mount("/api/server/{machineId}");
  agent.Use(authenticationWithCommunicationToken(services.pool));
  agent.Handle("GET", "/firewall", getFirewallRules(services));
  agent.Handle("GET", "/wireguard", getWireguardConfig(services));

  http::Router& enroll = router.Mount("/api/server/enroll");
  enroll.Use(authenticationWithRegistrationKey());
  enroll.Handle("POST", "", enrollServer(services));
}

}  // namespace orlane::api::quillet
