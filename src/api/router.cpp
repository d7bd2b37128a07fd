#include "api/router.h"

#include <memory>

#include "api/app/router.h"
#include "api/quillet/router.h"
#include "api/relay/router.h"
#include "api/ui/pavilo.h"
#include "api/ui/router.h"
#include "auth/middleware.h"
#include "auth/oidc.h"
#include "http/no_store.h"

namespace orlane::api {

namespace {

boost::asio::awaitable<util::Result<std::shared_ptr<auth::TokenIntrospector>>> getZitadelMiddleware(
    http::HttpClient& client) {
  auto settings = auth::OidcSettings::FromEnvironment();
  if (!settings) co_return settings.error();
  co_return co_await auth::TokenIntrospector::Discover(client, std::move(*settings));
}

// Answers every request through `api` with header fields that keep browsers from storing an
// answer (tokens, keys, the fleet) or reading it as anything but its content type. They are set
// before any step runs, so refusals and the router's own 404 and 405 carry them too; an event
// stream sets the same Cache-Control again.
http::Handler WithApiAnswerHeaders(std::shared_ptr<http::Router> api) {
  return [api = std::move(api)](http::Request& req, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    http::SetNoStoreHeaders(w.Headers());
    co_await api->Dispatch(req, w);
  };
}

}  // namespace

boost::asio::awaitable<util::Result<ApiSettings>> ApiSettingsFromEnvironment(http::HttpClient& client) {
  auto pairing_lifetime = ui::PairingTokenLifetimeFromEnvironment();
  if (!pairing_lifetime) co_return pairing_lifetime.error();
  auto introspector = co_await getZitadelMiddleware(client);
  if (!introspector) co_return introspector.error();
  http::Step token_check = auth::RequireBearerToken(*introspector);
  co_return ApiSettings{std::move(token_check), *pairing_lifetime, std::move(*introspector)};
}

void RegisterApiRoutes(http::Router& router, const ApiSettings& settings, common::Services services) {
  auto api = std::make_shared<http::Router>();
  ui::SetupRoutes(*api, settings.token_check, services, settings.pairing_lifetime);
  relay::SetupRoutes(*api, settings.token_check, common::ContentTypeJson(), services);
  app::SetupRoutes(*api, services);
  quillet::SetupRoutes(*api, services);
  const http::Router* listed = api.get();
  router.HandlePrefixForRouter("/api", WithApiAnswerHeaders(std::move(api)), listed);
}

}  // namespace orlane::api
