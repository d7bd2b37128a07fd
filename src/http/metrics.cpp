/*
 * Turns each answered request into one latency observation and one counter increment, labelled by
 * route. Record maps the method to an index, which picks the cached histogram and, with the
 * status, a counter slot. The families live in the default registry and are created on first use;
 * each RouteMetrics caches pointers to its own series, so the registry lookup is mostly skipped.
 */
#include "http/metrics.h"

#include <utility>

namespace orlane::http {

namespace metrics = util::metrics;

namespace {

constexpr std::array<std::string_view, 8> kMethodNames = {"GET",    "HEAD",  "POST",    "PUT",
                                                          "DELETE", "PATCH", "OPTIONS", "other"};

// The loop stops before the last name, so an unlisted method, or a lowercase "get", yields 7,
// "other". This keeps clients from creating new label values.
std::size_t MethodIndex(std::string_view method) {
  for (std::size_t i = 0; i + 1 < kMethodNames.size(); ++i) {
    if (method == kMethodNames[i]) return i;
  }
  return kMethodNames.size() - 1;
}

metrics::CounterFamily& RequestFamily() {
  static auto& family = metrics::DefaultRegistry().AddCounter(
      "orlane_http_requests_total", "HTTP requests answered, by route template, method and status.",
      {"route", "method", "status"}, 5000);
  return family;
}

metrics::HistogramFamily& LatencyFamily() {
  static auto& family = metrics::DefaultRegistry().AddHistogram(
      "orlane_http_request_duration_seconds",
      "Time from a request's head to the end of its handler, by route template and method.", {"route", "method"},
      metrics::LatencyBuckets(), 2000);
  return family;
}

std::string StatusLabel(int status) {
  if (status == 0) return "none";
  if (status < 100 || status > 999) return "other";
  return std::to_string(status);
}

}  // namespace

// The families show from the first scrape on, before any request.
[[maybe_unused]] const bool registered = (RequestFamily(), LatencyFamily(), OpenEventStreams(), true);

RouteMetrics::RouteMetrics(std::string route) : route_(std::move(route)) {}

metrics::Counter& RouteMetrics::RequestCounter(std::size_t method, int status) {
  // The 1 added keeps 0 free to mean an empty slot: GET with 0 gives 1, POST with 404 gives 2405.
  const std::uint32_t key = static_cast<std::uint32_t>(method * 1000 + static_cast<std::size_t>(status) % 1000 + 1);
  for (CountSlot& slot : counts_) {
    std::uint32_t held = slot.key.load(std::memory_order_acquire);
    if (held == 0) {
      // Claim the free slot; whoever claims it also fills it in.
      if (slot.key.compare_exchange_strong(held, key, std::memory_order_acq_rel)) {
        metrics::Counter& counter = RequestFamily().With({route_, kMethodNames[method], StatusLabel(status)});
        // Release pairs with the acquire load below: a thread that sees the pointer also sees the
        // counter behind it.
        slot.counter.store(&counter, std::memory_order_release);
        return counter;
      }
    }
    if (held == key) {
      if (metrics::Counter* counter = slot.counter.load(std::memory_order_acquire)) return *counter;
      break;  // claimed a moment ago, not filled in yet
    }
  }
  // Reached when all 16 slots hold other pairs, or the matching one is still being filled.
  return RequestFamily().With({route_, kMethodNames[method], StatusLabel(status)});
}

void RouteMetrics::Record(std::string_view method, int status, double seconds) {
  const std::size_t index = MethodIndex(method);
  metrics::Histogram* latency = latency_[index].load(std::memory_order_acquire);
  if (latency == nullptr) {
    latency = &LatencyFamily().With({route_, kMethodNames[index]});
    latency_[index].store(latency, std::memory_order_release);
  }
  latency->Observe(seconds);
  RequestCounter(index, status).Inc();
}

RouteMetrics& UnmatchedRequests() {
  // Never deleted, so requests finishing during shutdown can still count here.
  static auto* unmatched = new RouteMetrics(std::string(kUnmatchedRoute));
  return *unmatched;
}

metrics::Gauge& OpenEventStreams() {
  static auto& gauge = metrics::DefaultRegistry()
                           .AddGauge("orlane_http_open_event_streams", "Server-Sent Event streams being answered.")
                           .With({});
  return gauge;
}

}  // namespace orlane::http
