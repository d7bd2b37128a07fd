#pragma once
// The API part of the router tree.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "api/common/context.h"
#include "auth/oidc.h"
#include "http/router.h"
#include "util/result.h"

namespace orlane::api {

// What the API's routes are built with besides the services, from the settings.
struct ApiSettings {
  http::Step token_check;                 // the OpenID Connect check
  std::chrono::seconds pairing_lifetime;  // PAIRING_TOKEN_LIFETIME
  // The token check's introspector, which knows how the identity provider last answered (null
  // where routes are only listed).
  std::shared_ptr<auth::TokenIntrospector> introspector;
};

// Reads the pairing setting (PAIRING_TOKEN_LIFETIME) and builds the OpenID Connect token check
// (discovery at the issuer of OIDC_DOMAIN, see auth/oidc.h). Errors: an invalid setting of either,
// and the discovery failure.
boost::asio::awaitable<util::Result<ApiSettings>> ApiSettingsFromEnvironment(http::HttpClient& client);

// Registers the web API, the relay API, the app API and the agent API, in that order, on a router
// of their own that `router` enters for every path starting with "/api" (and that its
// ForEachRoute lists). Every answer from there, refusals and 404/405 included, carries
// "Cache-Control: no-store" (event streams too) and "X-Content-Type-Options: nosniff".
// `services` must outlive the router.
void RegisterApiRoutes(http::Router& router, const ApiSettings& settings, common::Services services);

}  // namespace orlane::api
