#include "api/router.h"

#include "api/app/router.h"
#include "api/quillet/router.h"
#include "api/relay/router.h"
#include "api/ui/pavilo.h"
#include "api/ui/router.h"
#include "auth/middleware.h"
#include "auth/oidc.h"

namespace orlane::api {

namespace {

boost::asio::awaitable<util::Result<http::Step>> getZitadelMiddleware(http::HttpClient& client) {
  auto settings = auth::OidcSettings::FromEnvironment();
  if (!settings) co_return settings.error();
  auto introspector = co_await auth::TokenIntrospector::Discover(client, std::move(*settings));
  if (!introspector) co_return introspector.error();
  co_return auth::RequireBearerToken(std::move(*introspector));
}

}  // namespace

boost::asio::awaitable<util::Status> SetupApiRouter(http::Router& router, common::Services services) {
  auto pairingLifetime = ui::PairingTokenLifetimeFromEnvironment();
  if (!pairingLifetime) co_return pairingLifetime.error();
  auto tokenCheck = co_await getZitadelMiddleware(*services.client);
  if (!tokenCheck) co_return tokenCheck.error();
  ui::SetupRoutes(router, *tokenCheck, services, *pairingLifetime);
  relay::SetupRoutes(router, *tokenCheck, common::ContentTypeJson(), services);
  app::SetupRoutes(router, services);
  quillet::SetupRoutes(router, services);
  co_return util::Status{};
}

}  // namespace orlane::api
