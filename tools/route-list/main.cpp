// Prints the server's router tree, built as start-up builds it (app::RegisterRoutes), one entry per
// line in the order the entries are tried, and exits; for the test that holds the API description
// against the routes (tests/api-docs/). Nothing is served, and neither the database nor the
// identity provider is asked: the token check is a stand-in that is never run. Settings that add
// routes are read from the environment as the server reads them.
//
//   route GET /api/management/server     a route: its method ("*" for any) and whole template
//   prefix * /static/                    a handler of every path that starts with the prefix
//   predicate *                          a handler of the requests its predicate accepts

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "api/router.h"
#include "app/routes.h"
#include "http/router.h"

namespace {

const char* KindName(orlane::http::Router::ListedRoute::Kind kind) {
  using Kind = orlane::http::Router::ListedRoute::Kind;
  switch (kind) {
    case Kind::Route: return "route";
    case Kind::Prefix: return "prefix";
    case Kind::Predicate: return "predicate";
  }
  return "?";
}

}  // namespace

int main() {
  using namespace orlane;
  boost::asio::io_context io;
  // A stand-in that refuses everything; it is never even composed, since nothing is dispatched.
  http::Step no_token_check = [](const http::Handler&) -> http::Handler {
    return [](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      w.WriteHeader(401);
      co_return;
    };
  };
  const api::ApiSettings settings{no_token_check, std::chrono::seconds(600), nullptr};
  auto metrics = app::MetricsSettings::FromEnvironment();
  if (!metrics) {
    std::fprintf(stderr, "route-list: %s\n", metrics.error().Message().c_str());
    return 2;
  }
  api::common::Services services;
  services.executor = io.get_executor();
  http::Router router;
  app::RegisterRoutes(router, settings, services, app::HealthSources{}, *metrics);
  router.ForEachRoute([](const http::Router::ListedRoute& entry) {
    std::string line = KindName(entry.kind);
    line += ' ';
    line += entry.method.empty() ? "*" : std::string(entry.method);
    if (!entry.path.empty()) {
      line += ' ';
      line += entry.path;
    }
    std::printf("%s\n", line.c_str());
  });
  return std::fflush(stdout) == 0 ? 0 : 1;
}
