#include "app/startup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "api/router.h"
#include "app/dotenv.h"
#include "app/health.h"
#include "app/jobs.h"
#include "app/logging_setup.h"
#include "app/routes.h"
#include "database/instance_lock.h"
#include "database/lock_capacity.h"
#include "database/migrate.h"
#include "database/servers.h"
#include "http/server.h"
#include "logging/log.h"
#include "protocol/client.h"
#include "util/cores.h"
#include "util/env.h"

namespace orlane::app {

namespace asio = boost::asio;

Services::Services(asio::any_io_executor executor) : executor(executor), mailer(std::make_shared<mailer::Mailer>()) {}

namespace {

// A process that stopped in the middle of a package transaction left its server marked as busy,
// which would keep that server out of fleet-wide updates for good. The work of instances that
// still run is theirs to end.
asio::awaitable<void> ResetInterruptedPackageWork(database::pg::Pool& pool) {
  auto reset = co_await database::ResetPackageStatuses(pool);
  if (!reset) {
    logging::Error("Failed to reset package statuses", {{"error", reset.error()}});
    co_return;
  }
  for (const std::string& hostname : *reset) {
    logging::Warn("Package work was interrupted by a stop of the server", {{"server", hostname}});
  }
}

}  // namespace

asio::awaitable<util::Status> StartAndServe(Services& services) {
  auto outbound = http::HttpClientOptionsFromEnvironment();
  if (!outbound) co_return outbound.error();
  services.http_client = std::make_shared<http::HttpClient>(services.executor, *outbound);
  if (auto agent_limits = protocol::AgentLimitsFromEnvironment(); !agent_limits) co_return agent_limits.error();

  logging::Info("Preparing the database");
  auto options = database::pg::PoolOptionsFromEnvironment();
  if (!options) co_return options.error();
  services.notifications = database::pg::NotificationHub::Create(services.executor, options->conninfo);
  auto pool = co_await database::SetupDatabase(services.executor, std::move(*options));
  if (!pool) co_return pool.error();
  services.pool = std::move(*pool);
  co_await database::WarnWhenTheLockTableLimitsTheFleet(*services.pool);
  // Held before any package work is marked as this instance's, so that other instances' starts
  // leave that work alone.
  auto instance = co_await database::TakeInstanceLock(services.pool);
  if (!instance) co_return instance.error();
  co_await ResetInterruptedPackageWork(*services.pool);
  services.on_fatal_exit.push_back([pool = services.pool, notifications = services.notifications] {
    notifications->Close();
    pool->Close();
  });

  auto notifier = co_await pavilo::SetupFirebase(services.pool, services.http_client);
  if (!notifier) co_return notifier.error();
  services.notifier = std::move(*notifier);

  const std::string address = util::GetEnvOr("LISTEN_ADDRESS", ":8090");
  auto limits = http::ServerLimitsFromEnvironment();
  if (!limits) co_return limits.error();
  auto metrics = MetricsSettings::FromEnvironment();
  if (!metrics) co_return metrics.error();
  // Bound before any job starts, so that a taken port ends the start before work begins that the
  // exit would cut short; the "Serving at" line is the last one then too.
  auto listener = http::Listen(services.executor, address);
  if (!listener) {
    logging::Info("Serving at " + address);
    co_return listener.error();
  }

  logging::Info("Setting up job runner");
  services.scheduler = std::make_unique<background::Scheduler>(services.executor);
  if (util::Status scheduled = ScheduleJobs(services); !scheduled) co_return scheduled;

  auto api_settings = co_await api::ApiSettingsFromEnvironment(*services.http_client);
  if (!api_settings) co_return api_settings.error();
  api::common::Services api_services{services.executor,          services.pool,     services.notifications,
                                     services.http_client.get(), services.notifier, services.mailer};
  RegisterRoutes(services.router, *api_settings, api_services,
                 HealthSources{services.pool, api_settings->introspector, services.notifier}, *metrics);

  // The socket listens before the line is written, so that whoever waits for it can connect at
  // once.
  logging::Info("Serving at " + address);
  util::Status served = co_await http::Serve(std::move(*listener), services.router, *limits);
  if (served) co_return util::Error("the HTTP server stopped");
  co_return served;
}

util::Status RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return util::Error(std::strerror(errno));
  if (limit.rlim_cur == limit.rlim_max) return {};
  // Raising the soft limit up to the hard one needs no privilege: with 1024 and 4096, the process
  // may then hold 4096 descriptors.
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return util::Error(std::strerror(errno));
  return {};
}

namespace {

// Ends the process at once: other threads may still be running, so no destructors run.
[[noreturn]] void ExitFatally(Services& services, const std::string& message) {
  static std::mutex once;
  once.lock();  // never unlocked: a second fatal error waits for the exit of the first
  for (const auto& close : services.on_fatal_exit) close();
  // std::_Exit need not flush stdio buffers, so both streams are flushed by hand.
  std::fflush(stdout);
  std::fprintf(stderr, "orlane-server: fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int Main() {
  LoadDotEnv(".env");
  // One event-loop thread per core the process may use: more threads than cores only hand work
  // back and forth between them.
  const unsigned threads = util::UsableCores();
  asio::io_context io(static_cast<int>(threads));
  app::SetupLogging(io.get_executor());
  if (util::Status raised = RaiseOpenFileLimit(); !raised) {
    logging::Warn("Failed to raise the open file limit", {{"error", raised.error()}});
  }

  Services services(io.get_executor());
  asio::co_spawn(io, StartAndServe(services), [&services](std::exception_ptr exception, util::Status status) {
    if (exception) {
      try {
        std::rethrow_exception(exception);
      } catch (const std::exception& e) {
        ExitFatally(services, e.what());
      } catch (...) {
        ExitFatally(services, "unknown exception");
      }
    }
    ExitFatally(services, status ? std::string("the HTTP server stopped") : status.error().Message());
  });

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& worker : workers) worker.join();
  return 1;
}

}  // namespace orlane::app
