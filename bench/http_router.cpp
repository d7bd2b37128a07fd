// Cost of answering one request inside the process (no sockets): routing through a tree shaped
// like the API's, the request steps, and the static file handler over the built-in tree.
//
//   build/bin/bench_http_router

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/router.h"
#include "http/static_files.h"

namespace {

namespace http = orlane::http;

// Counts what would go to the client.
class NullWriter : public http::ResponseWriter {
 public:
  // Belongs to one request, since Dispatch makes a new writer for each iteration.
  size_t bytes = 0;

 protected:
  // Adds up the sizes without copying the pieces and reports success without suspending, so no
  // output cost enters the measurement.
  boost::asio::awaitable<bool> Transmit(std::span<const std::string_view> pieces) override {
    for (auto piece : pieces) bytes += piece.size();
    co_return true;
  }
};

// The handler keeps only a view of `text`, so the characters must outlive the router. The callers
// here pass string literals, which do.
http::Handler Answer(std::string_view text) {
  return
      [text](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> { co_await w.Send(200, text); };
}

// Each use wraps the next handler in one more coroutine. BuildTree adds it twice to the management
// router and once to the server router below it.
http::Step PassThrough() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::Request& req, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      w.Headers().Set("Content-Type", "application/json");
      co_await next(req, w);
    };
  };
}

// A tree with the API's shape: several sub-routers with variables before the deep routes.
void BuildTree(http::Router& router) {
  http::RegisterStaticFiles(router);
  http::Router& api = router.Mount("/api");
  http::Router& management = api.Mount("/management");
  management.Use(PassThrough());
  management.Use(PassThrough());
  management.Handle("GET", "/server", Answer("[]\n"));
  http::Router& server = management.Mount("/server/{machineId}");
  server.Use(PassThrough());
  for (const char* action : {"restart", "start", "stop", "enable", "disable"}) {
    server.Handle("PUT", std::string("/systemctl/{unitName}/") + action, Answer("{}\n"));
  }
  server.Handle("GET", "/systemctl/{unitName}/logs", Answer("[]\n"));
  // This path also fits the "/server/{machineId}" mount above, with "all" in the place of the
  // variable.
  management.Handle("PUT", "/server/all/package/update", Answer(""));
  for (const char* area : {"/analytics/{machineId}", "/relay", "/streaming"}) {
    api.Mount(area).Handle("GET", "/x", Answer("{}\n"));
  }
  router.Mount("/api/server/{machineId}").Handle("GET", "/firewall", Answer("[]\n"));
  // "/api/server/enroll" also fits the "/api" and "/api/server/{machineId}" mounts above, but
  // neither has a POST route for it. BmFallThroughRoute measures this case.
  router.Mount("/api/server/enroll").Handle("POST", "", Answer(""));
}

// The tree is built once, outside the timed loop. The time per iteration does include making the
// request and writer and spawning the coroutine.
void Dispatch(benchmark::State& state, std::string method, std::string target) {
  http::Router router;
  BuildTree(router);
  boost::asio::io_context context;
  size_t bytes = 0;
  for (auto _ : state) {
    http::Request req(method, target, {}, "");
    NullWriter w;
    // The coroutine holds `req` and `w` by reference. Both stay alive because run() below returns
    // only when the coroutine has finished.
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
          co_await router.Dispatch(req, w);
          co_await w.Finish();
        },
        boost::asio::detached);
    context.run();
    // run() leaves the context stopped once it is out of work. Without restart() the next
    // iteration's run() would return at once and its request would never be answered.
    context.restart();
    bytes += w.bytes;
  }
  benchmark::DoNotOptimize(bytes);
}

void BmDeepRouteWithSteps(benchmark::State& state) {
  // "m-0123456789" fills machineId and "cron.service" fills unitName; "disable" is the last of the
  // five actions registered.
  Dispatch(state, "PUT", "/api/management/server/m-0123456789/systemctl/cron.service/disable");
}
void BmFallThroughRoute(benchmark::State& state) { Dispatch(state, "POST", "/api/server/enroll"); }
void BmNotFound(benchmark::State& state) { Dispatch(state, "GET", "/api/management/nothing"); }
void BmStaticFile(benchmark::State& state) { Dispatch(state, "GET", "/static/css/page.css"); }

BENCHMARK(BmDeepRouteWithSteps);
BENCHMARK(BmFallThroughRoute);
BENCHMARK(BmNotFound);
BENCHMARK(BmStaticFile);

}  // namespace

BENCHMARK_MAIN();
