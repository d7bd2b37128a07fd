// Our HTTP stack under load: the router with the built-in static files under "/static/" and a
// small JSON route, GET /api/bench/status, behind a JSON content-type step like the API's.
//
//   build/bin/bench_http_bench_server [listen-address]      (default 127.0.0.1:18090)
//
// Driven by bench/http-bench.sh.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/static_files.h"
#include "util/json.h"

namespace bench {

struct StatusReport {
  std::string name;
  int64_t servers = 0;
  bool healthy = false;
};

// Lives in the namespace of StatusReport, beside its type. The fields go out in the order of the
// calls: name, servers, healthy.
void WriteJson(orlane::util::JsonWriter& w, const StatusReport& report) {
  w.BeginObject();
  w.Field("name", report.name);
  w.Field("servers", report.servers);
  w.Field("healthy", report.healthy);
  w.EndObject();
}

}  // namespace bench

int main(int argc, char** argv) {
  namespace http = orlane::http;
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:18090";
  // hardware_concurrency() may return 0 when the count is unknown. The floor of 1 keeps the main
  // thread's run() valid as the sole loop.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context context(static_cast<int>(threads));

  http::Router router;
  http::RegisterStaticFiles(router);
  http::Router& api = router.Mount("/api");
  // The header is set before `next` runs, because the route's handler sends the answer itself.
  // `next` is captured by value since the returned handler outlives this call. The static files
  // sit on the outer router, not on `api`.
  api.Use([](http::Handler next) -> http::Handler {
    return [next](http::Request& req, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      w.Headers().Set("Content-Type", "application/json");
      co_await next(req, w);
    };
  });
  api.Handle("GET", "/bench/status", [](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    bench::StatusReport report{"orlane", 42, true};
    co_await w.Send(200, orlane::util::ToJson(report));
  });

  auto listener = http::Listen(context.get_executor(), address);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
    return 1;
  }
  // The completion handler runs only once Serve has ended, and then the process exits with 1
  // whatever the status was. The message is printed only for an error status.
  boost::asio::co_spawn(context, http::Serve(std::move(*listener), router),
                        [](std::exception_ptr, orlane::util::Status status) {
                          if (!status) std::fprintf(stderr, "%s\n", status.error().Message().c_str());
                          std::exit(1);
                        });
  std::vector<std::thread> pool;
  // Counting starts at 1 because the main thread runs the loop too: with 8 threads, 7 start here.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { context.run(); });
  context.run();
  for (auto& thread : pool) thread.join();
}
