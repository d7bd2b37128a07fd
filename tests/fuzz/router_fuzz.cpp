// The router's path cleaning and matching: a request line (a method picked by the first byte, or
// taken from the input, and a target) is parsed into a request and dispatched on a router shaped
// like the API's (mounted prefixes, "{name}" variables, prefix and predicate routes).
//
// Besides not crashing: the cleaned path is clean and cleaning it again changes nothing; a 301
// leads to the cleaned path with the query kept, and following it is not redirected again (no
// redirect loop); a matched route's variables are non-empty single segments; every answer is one
// of the router's own (301, 404, 405) or the matched route's.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "support/response_writers.h"

namespace {

namespace asio = boost::asio;
using namespace orlane::http;

constexpr int kRouted = 299;  // the status every route of the tree answers with

// What the matched route saw.
struct Trace {
  std::vector<std::string> variables;
};

Handler Route(Trace& trace, std::vector<std::string> variables) {
  return [&trace, variables = std::move(variables)](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    for (const std::string& name : variables) trace.variables.emplace_back(req.PathVar(name));
    w.WriteHeader(kRouted);
    co_return;
  };
}

// The API's tree in miniature, built once.
Router& Tree(Trace& trace) {
  static Router router;
  static bool built = false;
  if (built) return router;
  built = true;
  router.HandlePrefix("/static/", Route(trace, {}));
  Router& api = router.Mount("/api");
  Router& management = api.Mount("/management");
  management.Handle("GET", "/server", Route(trace, {}));
  Router& server = management.Mount("/server/{machineId}");
  server.Handle("GET", "", Route(trace, {"machineId"}));
  server.Handle("DELETE", "", Route(trace, {"machineId"}));
  server.Handle("PUT", "/package/transaction", Route(trace, {"machineId"}));
  server.Handle("PUT", "/systemctl/{unitName}/restart", Route(trace, {"machineId", "unitName"}));
  server.Handle("GET", "/systemctl/{unitName}/logs", Route(trace, {"machineId", "unitName"}));
  management.Handle("PUT", "/server/all/package/update", Route(trace, {}));
  management.Mount("/global-firewall").Handle("GET", "", Route(trace, {}));
  api.Mount("/streaming/server/{machineId}")
      .Handle("GET", "/systemctl/{unitName}/logs", Route(trace, {"machineId", "unitName"}));
  api.Mount("/analytics/{machineId}").Handle("GET", "/cpu", Route(trace, {"machineId"}));
  router.Mount("/api/relay").Handle("PUT", "/config/change", Route(trace, {}));
  router.Mount("/api/pavilo").Mount("/login").Handle("POST", "", Route(trace, {}));
  Router& agent = router.Mount("/api/server/{machineId}");
  agent.Handle("GET", "/firewall", Route(trace, {"machineId"}));
  router.Mount("/api/server/enroll").Handle("POST", "", Route(trace, {}));
  router.HandleIf([](const Request& r) { return !r.Path().starts_with("/api"); }, Route(trace, {}));
  return router;
}

int Dispatch(Router& router, Request& req, std::string& location) {
  static asio::io_context io;
  orlane::test::RecordingWriter w;
  asio::co_spawn(io, router.Dispatch(req, w), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.restart();
  io.run();
  location = std::string(w.Headers().Get("Location"));
  return w.Status();
}

bool IsClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (std::string_view bad : {"//", "/./", "/../"}) {
    if (path.find(bad) != std::string_view::npos) return false;
  }
  return !path.ends_with("/.") && !path.ends_with("/..");
}

std::string_view Method(FuzzInput& input) {
  static constexpr std::string_view kMethods[] = {"GET", "PUT", "POST", "DELETE", "HEAD", "CONNECT"};
  const std::uint8_t pick = input.Byte();
  if (pick < std::size(kMethods)) return kMethods[pick];
  return input.Piece();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Trace trace;
  Router& router = Tree(trace);
  FuzzInput input(data, size);
  const std::string method(Method(input));
  const std::string target(input.Rest());
  // The HTTP parser takes no blank, control or DEL byte in a request target.
  if (!std::all_of(target.begin(), target.end(), [](unsigned char c) { return c > 0x20 && c != 0x7f; })) return 0;

  Request req(method, target, HeaderMap(), "");
  if (!req.Valid()) return 0;
  const std::string clean = CleanPath(req.Path());
  FUZZ_CHECK(IsClean(clean));
  FUZZ_CHECK(CleanPath(clean) == clean);

  trace.variables.clear();
  std::string location;
  const int status = Dispatch(router, req, location);
  switch (status) {
    case 301: {
      FUZZ_CHECK(method != "CONNECT" && clean != req.Path());
      Request follow("GET", location, HeaderMap(), "");
      FUZZ_CHECK(follow.Valid() && follow.Path() == clean && follow.RawQuery() == req.RawQuery());
      std::string again;
      FUZZ_CHECK(Dispatch(router, follow, again) != 301);
      break;
    }
    case kRouted:
      for (const std::string& variable : trace.variables) {
        FUZZ_CHECK(!variable.empty() && variable.find('/') == std::string::npos);
      }
      break;
    default: FUZZ_CHECK(status == 404 || status == 405);
  }
  return 0;
}
