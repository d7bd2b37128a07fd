#pragma once
// What the server counts about the requests it answers: requests by route template, method and
// status, and their latency by route template and method. The series of each route are looked
// up once and kept by the route (see Router), so that counting a request takes a few atomic
// operations and no allocation.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/metrics.h"

namespace orlane::http {

// The label of requests that matched no route (404, 405, the 301 to a clean path, a target that
// could not be parsed).
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

// The counters of one route template. Safe from every thread.
class RouteMetrics {
 public:
  // `route` is the label value: the route's whole template ("/api/management/server/{machineId}").
  explicit RouteMetrics(std::string route);
  RouteMetrics(const RouteMetrics&) = delete;
  RouteMetrics& operator=(const RouteMetrics&) = delete;

  const std::string& Route() const { return route_; }

  // Counts one answered request: `method` as sent (folded into a fixed set, others "other"),
  // `status` as answered (0: the client left before an answer, counted as "none") and the time
  // from its head to the end of its handler.
  void Record(std::string_view method, int status, double seconds);

 private:
  // GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS, other.
  static constexpr std::size_t kMethods = 8;
  // Distinct method-and-status pairs a route keeps at hand; rarer ones are looked up each time.
  static constexpr std::size_t kCountSlots = 16;

  util::metrics::Counter& RequestCounter(std::size_t method, int status);

  std::string route_;
  std::array<std::atomic<util::metrics::Histogram*>, kMethods> latency_{};
  struct CountSlot {
    std::atomic<std::uint32_t> key{0};  // method * 1000 + status + 1; 0: free
    std::atomic<util::metrics::Counter*> counter{nullptr};
  };
  std::array<CountSlot, kCountSlots> counts_;
};

// The counters of requests that matched no route.
RouteMetrics& UnmatchedRequests();

// Event streams whose handler runs (see SetEventStreamHeaders).
util::metrics::Gauge& OpenEventStreams();

}  // namespace orlane::http
