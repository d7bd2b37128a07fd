#include "app/health.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "database/pavilo.h"
#include "database/servers.h"
#include "http/no_store.h"
#include "util/constant_time.h"
#include "util/env.h"
#include "util/json.h"
#include "util/metrics.h"

namespace orlane::app {

namespace asio = boost::asio;
namespace metrics = util::metrics;
using Clock = std::chrono::steady_clock;

namespace {

// The most of an error text a readiness answer repeats.
constexpr std::size_t kMostReasonBytes = 200;

// An error text fit for the readiness answer: one line, not too long.
std::string Reason(std::string_view text) {
  std::string reason(text.substr(0, kMostReasonBytes));
  for (char& c : reason) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  return reason;
}

struct DatabaseState {
  bool ok = false;
  std::string state;    // "ok", "busy", "unreachable: <error>"
  bool paired = false;  // an app is paired (only known when ok)
};

// Asks `pool` whether an app is paired, which tells at once whether the database answers. Waits
// at most kDatabaseCheckLimit, for a free connection too: a pool whose connections are all in use
// for that long is reported "busy".
asio::awaitable<DatabaseState> AskDatabase(std::shared_ptr<database::pg::Pool> pool) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, kDatabaseCheckLimit);
  auto answer = co_await (database::HasPairedApp(*pool) || deadline.async_wait(asio::use_awaitable));
  if (answer.index() == 1) {
    if (pool->Stats().free == 0) co_return DatabaseState{false, "busy", false};
    co_return DatabaseState{
        false, "unreachable: no answer within " + std::to_string(kDatabaseCheckLimit.count()) + " s", false};
  }
  const util::Result<bool>& paired = std::get<0>(answer);
  // The database's own text names hosts, sockets and users: it stays out of an answer that anyone
  // may ask for.
  if (!paired) co_return DatabaseState{false, "unreachable", false};
  co_return DatabaseState{true, "ok", *paired};
}

// The readiness check's database question, asked by one task at a time: requests that come while
// it runs wait for its answer instead of asking again, so that any number of probes holds at most
// one statement.
class DatabaseProbe : public std::enable_shared_from_this<DatabaseProbe> {
 public:
  explicit DatabaseProbe(std::shared_ptr<database::pg::Pool> pool) : pool_(std::move(pool)) {}

  asio::awaitable<DatabaseState> Check() {
    // Woken (cancelled) by the probe's end; the limit only guards against a probe that never ends.
    auto wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     kDatabaseCheckLimit + std::chrono::seconds(1));
    const auto asked = Clock::now();
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      waiters_.push_back(wake);
      start = !std::exchange(running_, true);
    }
    if (start) asio::co_spawn(pool_->Executor(), Run(shared_from_this()), asio::detached);
    co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    if (last_ && last_at_ >= asked) co_return *last_;
    co_return DatabaseState{false, "busy", false};
  }

 private:
  static asio::awaitable<void> Run(std::shared_ptr<DatabaseProbe> self) {
    DatabaseState state = co_await AskDatabase(self->pool_);
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
      std::lock_guard lock(self->mutex_);
      self->last_ = std::move(state);
      self->last_at_ = Clock::now();
      self->running_ = false;
      waiters.swap(self->waiters_);
    }
    for (auto& waiter : waiters) asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
  }

  std::shared_ptr<database::pg::Pool> pool_;
  std::mutex mutex_;
  bool running_ = false;
  std::optional<DatabaseState> last_;
  Clock::time_point last_at_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

std::string IdentityProviderState(const auth::TokenIntrospector& introspector) {
  std::string error = introspector.LastTransportError();
  return error.empty() ? std::string("ok") : "unreachable: " + Reason(error);
}

// The push check: the token endpoint's state, unless no app is paired, when nothing is pushed.
std::pair<bool, std::string> PushState(const pavilo::Notifier& notifier, const DatabaseState& database) {
  using Kind = pavilo::TokenEndpointState::Kind;
  const pavilo::TokenEndpointState token = notifier.TokenState();
  if (token.kind == Kind::Ok) return {true, "ok"};
  if (database.ok && !database.paired) return {true, "no paired app"};
  switch (token.kind) {
    case Kind::NotAsked: return {false, "token endpoint not reached yet"};
    case Kind::Refused: return {false, "credentials refused"};
    default: break;
  }
  if (!token.reached_before) return {false, "token endpoint not reached yet: " + Reason(token.reason)};
  return {false, "unreachable: " + Reason(token.reason)};
}

http::Handler Healthz() {
  return [](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    http::SetNoStoreHeaders(w.Headers());
    co_await http::SendText(w, 200, "ok");
  };
}

http::Handler Readyz(HealthSources sources) {
  auto probe = std::make_shared<DatabaseProbe>(sources.pool);
  return [sources = std::move(sources), probe](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    const DatabaseState database = co_await probe->Check();
    const std::string identity = IdentityProviderState(*sources.introspector);
    const auto [push_ok, push] = PushState(*sources.notifier, database);
    const bool ready = database.ok && identity == "ok" && push_ok;
    std::string body = "{\"database\":";
    util::AppendJsonString(body, database.state);
    body += ",\"identityProvider\":";
    util::AppendJsonString(body, identity);
    body += ",\"push\":";
    util::AppendJsonString(body, push);
    body += "}\n";
    http::SetNoStoreHeaders(w.Headers());
    w.Headers().Set("Content-Type", "application/json");
    co_await w.Send(ready ? 200 : 503, body);
  };
}

// The figures read when a scrape comes: the pool's slots and the process's own, from /proc.
void AddCollectors(std::shared_ptr<database::pg::Pool> pool) {
  metrics::Registry& registry = metrics::DefaultRegistry();
  auto& connections = registry.AddGauge("orlane_database_pool_connections",
                                        "Database pool connections, by state (busy, idle).", {"state"});
  metrics::Gauge& busy = connections.With({"busy"});
  metrics::Gauge& idle = connections.With({"idle"});
  metrics::Gauge& waiting =
      registry.AddGauge("orlane_database_pool_waiting", "Statements waiting for a database pool connection.").With({});
  metrics::Gauge& size =
      registry.AddGauge("orlane_database_pool_size", "The most database pool connections open at once.").With({});
  registry.AddCollector([pool = std::move(pool), &busy, &idle, &waiting, &size] {
    const database::pg::PoolStats stats = pool->Stats();
    busy.Set(stats.size - stats.free);
    idle.Set(stats.idle);
    waiting.Set(stats.waiting);
    size.Set(stats.size);
  });

  metrics::Gauge& resident =
      registry.AddGauge("process_resident_memory_bytes", "Resident memory size in bytes.").With({});
  metrics::Gauge& descriptors = registry.AddGauge("process_open_fds", "Number of open file descriptors.").With({});
  registry.AddGauge("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.")
      .With({})
      .Set(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  registry.AddCollector([&resident, &descriptors] {
    std::ifstream statm("/proc/self/statm");
    double pages = 0;
    if (statm >> pages >> pages) resident.Set(pages * static_cast<double>(sysconf(_SC_PAGESIZE)));
    std::error_code ec;
    double open = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
    if (!ec) descriptors.Set(open - 1);  // the iterator's own descriptor
  });
}

// The servers online and offline, counted at the scrape by one query at a time (a scrape that
// comes while one runs shows the last count) within the database check's limit.
class ServerCounts {
 public:
  explicit ServerCounts(std::shared_ptr<database::pg::Pool> pool) : pool_(std::move(pool)) {
    auto& family = metrics::DefaultRegistry().AddGauge("orlane_servers", "Managed servers, by state (online, offline).",
                                                       {"state"});
    online_ = &family.With({"online"});
    offline_ = &family.With({"offline"});
  }

  asio::awaitable<void> Update() {
    if (counting_.exchange(true)) co_return;
    // Given back on every way out, a scrape whose client left included.
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{counting_};
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, kDatabaseCheckLimit);
    auto counted = co_await (database::CountOnline(*pool_) || deadline.async_wait(asio::use_awaitable));
    if (counted.index() == 0 && std::get<0>(counted)) {
      online_->Set(static_cast<double>(std::get<0>(counted)->online));
      offline_->Set(static_cast<double>(std::get<0>(counted)->offline));
    }
  }

 private:
  std::shared_ptr<database::pg::Pool> pool_;
  metrics::Gauge* online_ = nullptr;
  metrics::Gauge* offline_ = nullptr;
  std::atomic<bool> counting_{false};
};

http::Handler Metrics(std::shared_ptr<ServerCounts> counts, std::string token) {
  return [counts = std::move(counts), expected = "Bearer " + token, open = token.empty()](
             http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    http::SetNoStoreHeaders(w.Headers());
    if (!open && !util::ConstantTimeEquals(req.Header("Authorization"), expected)) {
      w.Headers().Set("WWW-Authenticate", "Bearer");
      co_await http::SendText(w, 401, "401 Unauthorized");
      co_return;
    }
    co_await counts->Update();
    w.Headers().Set("Content-Type", std::string(metrics::kTextContentType));
    co_await w.Send(200, metrics::DefaultRegistry().WriteText());
  };
}

http::Handler NotFound() {
  return [](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> { co_await http::SendNotFound(w); };
}

}  // namespace

util::Result<MetricsSettings> MetricsSettings::FromEnvironment() {
  MetricsSettings settings;
  const std::string enabled = util::GetEnv("METRICS_ENABLED");
  if (enabled == "true") {
    settings.enabled = true;
  } else if (!enabled.empty() && enabled != "false") {
    return util::Error("invalid METRICS_ENABLED: " + enabled);
  }
  settings.token = util::GetEnv("METRICS_TOKEN");
  return settings;
}

void SetupHealthRoutes(http::Router& router, HealthSources sources, MetricsSettings settings) {
  router.Handle("GET", "/healthz", Healthz());
  if (settings.enabled) {
    AddCollectors(sources.pool);
    router.Handle("GET", "/metrics", Metrics(std::make_shared<ServerCounts>(sources.pool), std::move(settings.token)));
  } else {
    // Not there: answered as a path nothing handles, which the page route would otherwise take.
    router.Handle("", "/metrics", NotFound());
  }
  router.Handle("GET", "/readyz", Readyz(std::move(sources)));
}

}  // namespace orlane::app
