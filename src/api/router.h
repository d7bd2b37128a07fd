#pragma once
// The API part of the router tree.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "api/common/context.h"
#include "auth/oidc.h"
#include "http/router.h"
#include "util/result.h"

namespace orlane::api {

// Builds the OpenID Connect token check (discovery at the issuer of OIDC_DOMAIN, see
// auth/oidc.h), then registers the web API, the relay API, the app API and the agent API, in that
// order, on a router of their own that `router` enters for every path starting with "/api". Every
// answer from there, refusals and 404/405 included, carries "Cache-Control: no-store" (event
// streams too) and "X-Content-Type-Options: nosniff". Errors: an invalid setting of the
// token check or of the pairing (PAIRING_TOKEN_LIFETIME), and the discovery failure; the router is
// then left unchanged.
// `services` must outlive the router. Returns the token check's introspector, which knows how
// the identity provider last answered.
boost::asio::awaitable<util::Result<std::shared_ptr<auth::TokenIntrospector>>> SetupApiRouter(
    http::Router& router, common::Services services);

}  // namespace orlane::api
