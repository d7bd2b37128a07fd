#pragma once
// The request router: routes and prefix sub-routers tried in registration order, "{name}" path
// variables, request steps per router, and the standard answers for paths nothing handles.
//
//   http::Router router;
//   router.HandlePrefix("/static/", staticFiles);
//   http::Router& api = router.Mount("/api/server/{machineId}");
//   api.Use(checkToken);                                  // runs only for api's matched routes
//   api.Handle("GET", "/firewall", getFirewallRules);     // GET /api/server/m1/firewall
//   router.HandleIf([](const http::Request& r) { return !r.Path().starts_with("/api"); }, page);
//
// Matching rules:
// - Entries (routes, sub-routers, prefix handlers, predicate handlers) are tried in the order they
//   were registered. A sub-router is entered when its prefix matches the start of the path; when
//   none of its entries matches, the search goes on after it.
// - A template part "{name}" matches one non-empty path segment (no "/"); a route's template must
//   match the whole path (a trailing "/" makes a different path). A prefix is matched as the
//   start of the path, character by character ("/api" also starts "/apix").
// - The first route whose method and path match wins. Method "" matches every method.
// - The steps of the routers on the way to the matched route wrap its handler: outer routers'
//   steps before inner ones', each router's steps in the order of Use(). Nothing runs for
//   requests that match no route.
// - The request body is read after every step, right before the route's handler: a request
//   that a step refuses (or that matches no route) never has its body read.
// - No match: 404 "404 page not found" (plain text). Some route matched the path but not the
//   method: 405 with an empty body. A path with empty, "." or ".." segments is first answered
//   with 301 to the cleaned path (the query is kept), marked not to be stored (no_store.h).
// - Every route counts its requests under its whole template (the prefixes of the routers on the
//   way included, "{name}" kept as written; a prefix route as "<prefix>*"); the server records
//   the answer there (http/metrics.h). Requests that match no route count as "unmatched".
//
// Build the tree once at start; after the first Dispatch() it must not change. Dispatch() is
// then safe to call from many threads at once.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace orlane::http {

// Answers one request. A handler stored in the router lives as long as the router, so a lambda
// coroutine may use its captures.
using Handler = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;

// A request step: given the next handler, returns a handler that does its part and then (or
// instead) awaits next(req, w).
using Step = std::function<Handler(Handler next)>;

// Decides whether a predicate route takes a request.
using RequestPredicate = std::function<bool(const Request&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a request step for the routes of this router and of its sub-routers.
  void Use(Step step);
  // Adds a route: `method` ("" = any) and a path template relative to this router's prefix.
  void Handle(std::string method, std::string_view path_template, Handler handler);
  // Adds a sub-router entered for paths that start with this router's prefix followed by
  // `prefixTemplate` (which may contain "{name}"). The returned router is owned by this one.
  Router& Mount(std::string_view prefix_template);
  // Adds a route for every method and every path that starts with `prefix` (no variables).
  void HandlePrefix(std::string_view prefix, Handler handler);
  // The same for a handler that hands the request on to another router (its Dispatch): the body
  // is left unread for that router's route, so that its steps still run before it is read.
  // ForEachRoute lists the routes of `inner` (whose templates are whole paths) in place of the
  // prefix when it is given; `handler` must keep it alive.
  void HandlePrefixForRouter(std::string_view prefix, Handler handler, const Router* inner = nullptr);
  // Adds a route for every request (any method) that `predicate` accepts; its requests are
  // counted under `route_label`.
  void HandleIf(RequestPredicate predicate, Handler handler, std::string route_label = "other");

  // One entry of the tree as ForEachRoute reports it.
  struct ListedRoute {
    enum class Kind { Route, Prefix, Predicate };
    Kind kind = Kind::Route;
    std::string_view method;  // "" for every method (prefix and predicate handlers always)
    std::string_view path;    // the whole template, prefixes of the routers on the way joined;
                              // the prefix for a prefix handler; "" for a predicate handler
  };
  // Calls `visit` for every route, prefix handler and predicate handler of this router and its
  // sub-routers, in the order they are tried; the views last for the call. Read-only: safe beside
  // Dispatch().
  void ForEachRoute(const std::function<void(const ListedRoute&)>& visit) const;

  // Answers `req` on `w`: the 301 for unclean paths, the matched handler with its steps, or
  // 404/405. Call on the outermost router only, or on a router that a HandlePrefixForRouter
  // handler hands requests to.
  boost::asio::awaitable<void> Dispatch(Request& req, ResponseWriter& w);

 private:
  struct Entry;
  struct Segment;
  enum class MatchResult { None, MethodMismatch, Matched };

  static std::vector<Segment> ParseTemplate(std::string_view text);
  static std::string TemplateText(const std::vector<Segment>& segments);
  MatchResult Match(Request& req, size_t offset, const Handler** handler) const;
  void Compose(const std::vector<const Router*>& outer);
  void ListRoutes(const std::string& prefix, const std::function<void(const ListedRoute&)>& visit) const;

  std::vector<Segment> prefix_;
  std::vector<Step> steps_;
  std::vector<Entry> entries_;
  std::once_flag composed_;
};

// The cleaned form of `path` (no empty, "." or ".." segments; a trailing "/" is kept), as the
// 301 redirect uses it. Returns `path` unchanged when it is already clean.
std::string CleanPath(std::string_view path);

}  // namespace orlane::http
