/*
 * Sends requests through a small tree of nested routers and compares the status, the redirect
 * target and the trace that handlers and steps leave behind. The fixture builds the tree afresh
 * for each test that uses it, and the order of registration there decides which entry gets a
 * request. Answer drives one dispatch to its end on an event loop of its own and hands back what
 * the recording writer saw. The same tree is also listed as text, to hold the listing to the order
 * of routing. The remaining tests need no tree: they cover template errors, path cleaning, request
 * decoding, header storage and the framing of responses.
 */
#include "http/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/response_writers.h"

namespace orlane::http {
namespace {

using test::RecordingWriter;

// Holds copies, so the result can be read after the writer that produced it is gone.
struct Outcome {
  int status = 0;
  std::string location;
  std::string body;
};

Outcome Answer(Router& router, Request& req) {
  // For HEAD the writer is told to leave the body out while the handler still sends one as usual.
  RecordingWriter w(req.Method() == "HEAD");
  boost::asio::io_context context;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        co_await router.Dispatch(req, w);
        co_await w.Finish();
      },
      boost::asio::detached);
  // The coroutine works on locals by reference. It runs inside this call, which returns when no
  // work is left, so the writer is finished before its fields are read below.
  context.run();
  return Outcome{w.Status(), std::string(w.Headers().Get("Location")), w.Body()};
}

// The API's router tree in miniature: every handler and step writes its name to the trace.
class RouterTreeTest : public ::testing::Test {
 protected:
  // The order of these calls is part of what the tests check. "/api" is mounted ahead of
  // "/api/relay" and "/api/server/{machineId}", so a request for those passes through the "/api"
  // tree first and must come out of it unanswered. Moving a mount changes both the expected
  // listing and the paths that exercise the fall-through.
  void SetUp() override {
    router_.HandlePrefix("/static/", Named("static"));
    Router& api = router_.Mount("/api");
    Router& management = api.Mount("/management");
    management.Use(StepNamed("W"));
    management.Use(StepNamed("J"));
    management.Handle("GET", "/server", Named("getServerList"));
    // Mounted ahead of the fixed "/server/all/package/update" on purpose: the variable also
    // matches "all", so that request has to leave this sub-router again without a trace of its
    // step "S".
    Router& server = management.Mount("/server/{machineId}");
    server.Use(StepNamed("S"));
    // An empty template stands for the mount's own path, here "/api/management/server/{machineId}"
    // with no trailing slash.
    server.Handle("GET", "", Named("getServerDetails"));
    server.Handle("PUT", "/package/transaction", Named("performPackageTransaction"));
    server.Handle("PUT", "/systemctl/{unitName}/restart", Named("restartUnit"));
    management.Handle("PUT", "/server/all/package/update", Named("updateAllServers"));
    Router& analytics = api.Mount("/analytics/{machineId}");
    analytics.Use(StepNamed("W"));
    analytics.Use(StepNamed("S"));
    analytics.Use(StepNamed("J"));
    analytics.Handle("GET", "/cpu", Named("getCpuDataPoints"));
    Router& web_relay = api.Mount("/relay");
    web_relay.Use(StepNamed("W"));
    web_relay.Handle("GET", "/client", Named("getRelayClients"));
    Router& relay = router_.Mount("/api/relay");
    relay.Use(StepNamed("O"));
    relay.Handle("PUT", "/config/change", Named("relayNotification"));
    Router& pavilo = router_.Mount("/api/pavilo");
    pavilo.Mount("/login").Handle("POST", "", Named("activatePaviloToken"));
    Router& agent = router_.Mount("/api/server/{machineId}");
    agent.Use(StepNamed("C"));
    agent.Handle("GET", "/firewall", Named("getFirewallRules"));
    Router& enroll = router_.Mount("/api/server/enroll");
    enroll.Use(StepNamed("R"));
    enroll.Handle("POST", "", Named("enrollServer"));
    // Takes whatever lies outside the two prefixes, with any method. The test is on plain text,
    // not on segments: "/apix" and "/static" are turned away here too, and as no other entry
    // matches them they end in 404.
    router_.HandleIf([](const Request& r) { return !r.Path().starts_with("/api") && !r.Path().starts_with("/static"); },
                     Named("indexPage"));
  }

  // Builds a handler that answers 200 with its own name. The coroutine reads its captures from the
  // stored closure, so the router must outlive the dispatch, which it does as a member of the
  // fixture.
  Handler Named(std::string name) {
    return [this, name](Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
      trace_.push_back(name);
      // The variables follow the name in this fixed order, and one that the route does not bind
      // reads as empty and is left out. "/api/server/m%20x/firewall" thus adds "machineId=m x",
      // already decoded.
      for (auto var : {"machineId", "unitName"}) {
        if (!req.PathVar(var).empty()) trace_.push_back(std::string(var) + "=" + std::string(req.PathVar(var)));
      }
      co_await w.Send(200, name);
    };
  }

  // Builds a step that records its name before it passes the request on, so the trace lists steps
  // from the outermost inwards: for a server's details "W", "J", "S" and then the handler.
  Step StepNamed(std::string name) {
    return [this, name](Handler next) -> Handler {
      return [this, name, next](Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
        trace_.push_back(name);
        co_await next(req, w);
      };
    };
  }

  Router router_;
  std::vector<std::string> trace_;
};

// One line per listed entry: kind, method ("*" for any) and the whole template.
std::vector<std::string> Listing(const Router& router) {
  std::vector<std::string> lines;
  router.ForEachRoute([&lines](const Router::ListedRoute& entry) {
    const char* kind = entry.kind == Router::ListedRoute::Kind::Route    ? "route"
                       : entry.kind == Router::ListedRoute::Kind::Prefix ? "prefix"
                                                                         : "predicate";
    // An empty method means any method and is shown as "*". A predicate has no template, so its
    // line ends in the space after the method.
    lines.push_back(std::string(kind) + " " + (entry.method.empty() ? "*" : std::string(entry.method)) + " " +
                    std::string(entry.path));
  });
  return lines;
}

TEST_F(RouterTreeTest, ListsEveryEntryWithItsWholeTemplateInTheOrderTried) {
  // Added after the predicate from SetUp, so it has to be listed last.
  router_.Handle("", "/any", Named("any"));
  EXPECT_EQ(Listing(router_), (std::vector<std::string>{
                                  "prefix * /static/",
                                  "route GET /api/management/server",
                                  "route GET /api/management/server/{machineId}",
                                  "route PUT /api/management/server/{machineId}/package/transaction",
                                  "route PUT /api/management/server/{machineId}/systemctl/{unitName}/restart",
                                  "route PUT /api/management/server/all/package/update",
                                  "route GET /api/analytics/{machineId}/cpu",
                                  "route GET /api/relay/client",
                                  "route PUT /api/relay/config/change",
                                  "route POST /api/pavilo/login",
                                  "route GET /api/server/{machineId}/firewall",
                                  "route POST /api/server/enroll",
                                  "predicate * ",
                                  "route * /any",
                              }));
}

// The inner router's templates already carry the whole path, so the outer prefix "/api" must not
// be put in front again: the listing says "/api/a/{id}", not "/api/api/a/{id}".
TEST(RouterListingTest, APrefixHandingRequestsToARouterListsThatRoutersRoutesInItsPlace) {
  auto inner = std::make_shared<Router>();
  // The null handler does no harm here, since listing never calls a handler.
  inner->Mount("/api/a").Handle("GET", "/{id}", nullptr);
  Router outer;
  // The handler owns a share of the inner router, which keeps the bare pointer passed beside it
  // valid for as long as the handler is stored.
  outer.HandlePrefixForRouter(
      "/api", [inner](Request&, ResponseWriter&) -> boost::asio::awaitable<void> { co_return; }, inner.get());
  // With no router named, the prefix itself is listed.
  outer.HandlePrefixForRouter("/other", [](Request&, ResponseWriter&) -> boost::asio::awaitable<void> { co_return; });
  EXPECT_EQ(Listing(outer), (std::vector<std::string>{"route GET /api/a/{id}", "prefix * /other"}));
}

TEST_F(RouterTreeTest, RoutesInRegistrationOrderWithFallThrough) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::vector<std::string> trace;
    std::string location;
  };
  // Rows that expect 301 have an empty trace even where "/static/" would match as written, because
  // the path is cleaned before any entry is tried. Cleaning works on the decoded path, so "%2e%2e"
  // counts as "..", and the query is carried over as it was sent: "y=%20" stays encoded in the
  // Location. A trailing slash is no reason to redirect, but it does make a different path, so
  // "/api/management/server/m1/" finds no route.
  const std::vector<Case> cases = {
      {"GET", "/api/management/server", 200, {"W", "J", "getServerList"}, ""},
      {"GET", "/api/management/server/m1", 200, {"W", "J", "S", "getServerDetails", "machineId=m1"}, ""},
      {"PUT",
       "/api/management/server/m1/systemctl/cron.service/restart",
       200,
       {"W", "J", "S", "restartUnit", "machineId=m1", "unitName=cron.service"},
       ""},
      // The "{machineId}" sub-router takes "all" but has no route for the rest: fall through.
      {"PUT", "/api/management/server/all/package/update", 200, {"W", "J", "updateAllServers"}, ""},
      // Enters "/api/server/{machineId}" with machine id "enroll", finds nothing, goes on.
      {"POST", "/api/server/enroll", 200, {"R", "enrollServer"}, ""},
      {"GET", "/api/server/m%20x/firewall", 200, {"C", "getFirewallRules", "machineId=m x"}, ""},
      {"GET", "/api/analytics/m1/cpu", 200, {"W", "S", "J", "getCpuDataPoints", "machineId=m1"}, ""},
      {"GET", "/api/relay/client", 200, {"W", "getRelayClients"}, ""},
      // Unknown to the web API's "/relay" sub-router: reaches the relay API.
      {"PUT", "/api/relay/config/change", 200, {"O", "relayNotification"}, ""},
      {"POST", "/api/pavilo/login", 200, {"activatePaviloToken"}, ""},
      {"GET", "/static/css/page.css", 200, {"static"}, ""},
      {"DELETE", "/servers/overview", 200, {"indexPage"}, ""},
      {"GET", "/", 200, {"indexPage"}, ""},
      // Path matches, method does not: 405 and no step runs.
      {"POST", "/api/management/server", 405, {}, ""},
      {"GET", "/api/pavilo/login", 405, {}, ""},
      {"POST", "/api/management/server/m1/systemctl/x/restart", 405, {}, ""},
      {"GET", "/api/management/nothing", 404, {}, ""},
      {"GET", "/api/management/server/m1/", 404, {}, ""},
      {"GET", "/api/server//firewall", 301, {}, "/api/server/firewall"},
      {"GET", "/static", 404, {}, ""},
      {"GET", "/apix", 404, {}, ""},
      {"GET", "/a//b/./c/../d?x=1&y=%20", 301, {}, "/a/b/d?x=1&y=%20"},
      {"GET", "/static/../etc/passwd", 301, {}, "/etc/passwd"},
      {"GET", "/static/%2e%2e/x", 301, {}, "/x"},
      {"GET", "/servers/a%20b/", 200, {"indexPage"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // All rows share one tree and one trace, so what the row before left must go first.
    trace_.clear();
    Request req(c.method, c.target, {}, "");
    ASSERT_TRUE(req.Valid());
    Outcome outcome = Answer(router_, req);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(trace_, c.trace);
    EXPECT_EQ(outcome.location, c.location);
    if (c.status == 404) {
      EXPECT_EQ(outcome.body, "404 page not found\n");
    } else if (c.status == 405 || c.status == 301) {
      EXPECT_EQ(outcome.body, "");
    }
  }
}

// Bad templates are refused when they are registered, by Handle and Mount alike, not when a
// request arrives. A variable in the middle of a path is fine as long as it has the segment to
// itself.
TEST(RouterTemplateTest, RejectsVariablesThatDoNotFillASegment) {
  Router router;
  EXPECT_THROW(router.Handle("GET", "/a{id}", nullptr), std::invalid_argument);
  EXPECT_THROW(router.Handle("GET", "/{id}.json", nullptr), std::invalid_argument);
  EXPECT_THROW(router.Mount("/{unclosed"), std::invalid_argument);
  EXPECT_NO_THROW(router.Handle("GET", "/x/{id}/y", nullptr));
}

// A ".." at the root is dropped, so "/a/../../b" gives "/b". The end of the input decides about
// the slash: "/a/b/.." becomes "/a", but "/a/b/../" becomes "/a/".
TEST(CleanPathTest, RemovesEmptyAndDotSegmentsKeepingTrailingSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},          {"", "/"},          {"/a/b", "/a/b"},     {"/a/b/", "/a/b/"},
      {"//a", "/a"},       {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"}, {"/..", "/"},       {"/./", "/"},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(CleanPath(path), clean) << path;
}

TEST(RequestTest, DecodesPathAndQuery) {
  // An encoded slash turns into an ordinary one in the path. The query is split before it is
  // decoded, so "%26%3D" arrives as the value "&=" and starts no new pair. Of the two "name"
  // fields the first one counts.
  Request req("GET", "/a%2Fb/c%20d?name=x+y&empty&name=second&enc=%26%3D", {}, "");
  ASSERT_TRUE(req.Valid());
  EXPECT_EQ(req.Path(), "/a/b/c d");
  EXPECT_EQ(req.Query("name"), "x y");
  EXPECT_EQ(req.Query("enc"), "&=");
  EXPECT_TRUE(req.HasQuery("empty"));
  EXPECT_FALSE(req.HasQuery("missing"));
  EXPECT_EQ(req.Query("missing"), "");

  // Refused in turn: an escape that is not hexadecimal, one cut short, and a target that is not a
  // path.
  EXPECT_FALSE(Request("GET", "/bad%zzescape", {}, "").Valid());
  EXPECT_FALSE(Request("GET", "/bad%2", {}, "").Valid());
  EXPECT_FALSE(Request("GET", "*", {}, "").Valid());
  // A NUL byte in the path would cut a path variable short where it is passed on as a C string.
  EXPECT_FALSE(Request("GET", "/api/management/server/a%00x", {}, "").Valid());
  // From a target in absolute form, scheme and host are left out of the path.
  Request absolute("GET", "http://example.org/x/y?q=1", {}, "");
  ASSERT_TRUE(absolute.Valid());
  EXPECT_EQ(absolute.Path(), "/x/y");
  EXPECT_EQ(absolute.Query("q"), "1");
}

TEST(RequestTest, ValuesAreTypedAndHeadersCaseInsensitive) {
  HeaderMap headers;
  headers.Add("Authorization", "Bearer x");
  Request req("GET", "/", headers, "");
  EXPECT_EQ(req.Header("authorization"), "Bearer x");
  EXPECT_EQ(req.Header("missing"), "");

  req.SetValue("server", std::make_shared<std::string>("alpha"));
  ASSERT_NE(req.Value<std::string>("server"), nullptr);
  EXPECT_EQ(*req.Value<std::string>("server"), "alpha");
  // Asking for another type than the one stored gives null, just as an unknown name does, so
  // callers must check the pointer.
  EXPECT_EQ(req.Value<int>("server"), nullptr);
  EXPECT_EQ(req.Value<std::string>("other"), nullptr);
  req.SetValue("server", std::make_shared<std::string>("beta"));
  EXPECT_EQ(*req.Value<std::string>("server"), "beta");
}

// A map keeps the memory of removed fields for the next ones: none of them may come back.
TEST(HeaderMapTest, RemovedAndClearedFieldsNeverComeBack) {
  using Fields = std::vector<HeaderMap::Field>;
  auto fields = [](const HeaderMap& map) { return Fields(map.Fields().begin(), map.Fields().end()); };
  HeaderMap map;
  map.Add("A", "1");
  map.Add("B", "a value longer than any short string");
  map.Add("a", "3");
  map.Add("C", "4");
  // Names compare without case, so this removes both "A" and "a"; the fields left keep their
  // order.
  map.Del("A");
  EXPECT_EQ(fields(map), (Fields{{"B", "a value longer than any short string"}, {"C", "4"}}));
  // Set drops the old "B" and appends the new field at the end with its new spelling. The short
  // "5" must show nothing of the long value stored before.
  map.Set("b", "5");
  EXPECT_EQ(fields(map), (Fields{{"C", "4"}, {"b", "5"}}));
  map.Add("A", "6");
  EXPECT_EQ(map.Values("a"), (std::vector<std::string_view>{"6"}));

  map.Clear();
  EXPECT_TRUE(map.Empty());
  EXPECT_FALSE(map.Has("C"));
  map.Add("D", "7");
  EXPECT_EQ(fields(map), (Fields{{"D", "7"}}));
  EXPECT_EQ(map.Get("b"), "");
  EXPECT_EQ(map.Get("d"), "7");
}

TEST(ResponseWriterTest, FramesBodiesByHowTheyWereWritten) {
  boost::asio::io_context context;
  RecordingWriter whole, streamed, no_content;
  RecordingWriter head(true);
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        // Each CR and LF becomes a space, so the value stays on one header line and cannot begin a
        // field of its own.
        whole.Headers().Set("X-A", "1\r\nInjected: yes");
        co_await whole.Send(201, "hello");
        co_await whole.Finish();

        // The flush sends the first piece before the whole length is known, so the body goes out
        // in chunks. Finish adds the closing chunk of size 0.
        co_await streamed.Write("ab");
        co_await streamed.Flush();
        co_await streamed.Write("cde");
        co_await streamed.Finish();

        // The length stays that of the body a GET would get, 5, though no body byte follows.
        co_await head.Send(200, "12345");
        co_await head.Finish();

        // A 204 has no body, so the text is dropped and no length is announced.
        co_await no_content.Send(204, "ignored");
        co_await no_content.Finish();
      },
      boost::asio::detached);
  context.run();

  EXPECT_TRUE(whole.Wire().starts_with("HTTP/1.1 201 Created\r\n"));
  EXPECT_NE(whole.Wire().find("X-A: 1  Injected: yes\r\n"), std::string::npos);
  EXPECT_NE(whole.Wire().find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_EQ(whole.Body(), "hello");

  EXPECT_NE(streamed.Wire().find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(streamed.Body(), "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n");

  EXPECT_NE(head.Wire().find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_EQ(head.Body(), "");

  EXPECT_TRUE(no_content.Wire().starts_with("HTTP/1.1 204 No Content\r\n"));
  EXPECT_EQ(no_content.Wire().find("Content-Length"), std::string::npos);
  EXPECT_EQ(no_content.Body(), "");
}

}  // namespace
}  // namespace orlane::http
