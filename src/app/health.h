#pragma once
// The routes that tell operators and their tools how the process is doing, beside the API:
//
//   GET /healthz  200 "ok" while the process serves (no sign-in)
//   GET /readyz   200 when the database, the identity provider and the push service's token
//                 endpoint are usable, 503 otherwise; a JSON object names each check's state
//   GET /metrics  the counters in the Prometheus text format, when METRICS_ENABLED is true,
//                 behind METRICS_TOKEN when that is set (a 404 otherwise)
//
// Their answers are never stored (Cache-Control: no-store) and carry no secret.

#include <chrono>
#include <memory>
#include <string>

#include "auth/oidc.h"
#include "database/pg/pool.h"
#include "http/router.h"
#include "pavilo/notify.h"
#include "util/result.h"

namespace orlane::app {

struct MetricsSettings {
  bool enabled = false;
  // The bearer token a scrape must show; empty: none needed.
  std::string token;
  // METRICS_ENABLED ("true" or "false"; unset or empty: false) and METRICS_TOKEN. Errors:
  // "invalid METRICS_ENABLED: <value>".
  static util::Result<MetricsSettings> FromEnvironment();
};

// What the readiness check asks. Each must outlive the routes.
struct HealthSources {
  std::shared_ptr<database::pg::Pool> pool;
  std::shared_ptr<auth::TokenIntrospector> introspector;
  std::shared_ptr<pavilo::Notifier> notifier;
};

// The longest a readiness or scrape request waits for the database.
inline constexpr std::chrono::seconds kDatabaseCheckLimit{2};

// Registers the three routes on `router`, before the routes that take every other path.
void SetupHealthRoutes(http::Router& router, HealthSources sources, MetricsSettings metrics);

}  // namespace orlane::app
