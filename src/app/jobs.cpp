#include "app/jobs.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>

#include "background/cleanup.h"
#include "background/cpualert.h"
#include "background/packages.h"
#include "background/sysinfo.h"
#include "logging/log.h"

namespace orlane::app {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> initialRefresh(background::RefreshSysinfoJob sysinfo, background::RefreshPackagesJob packages) {
  co_await sysinfo.Run();
  co_await packages.Run();
}

}  // namespace

util::Status ScheduleJobs(Services& services) {
  auto concurrency = background::PackageRefreshConcurrencyFromEnvironment();
  if (!concurrency) return concurrency.error();

  background::CleanupJob cleanup{services.pool};
  if (util::Status scheduled = services.scheduler->AddCron("0 0 * * *", [cleanup] { return cleanup.Run(); });
      !scheduled) {
    logging::Error("Failed to schedule cleanup job", {{"error", scheduled.error()}});
  }

  background::RefreshSysinfoJob sysinfo{services.pool, services.notifier};
  background::RefreshPackagesJob packages{services.pool, services.notifier, services.mailer, *concurrency};
  asio::co_spawn(services.executor, initialRefresh(sysinfo, packages), asio::detached);

  background::CpuAlertJob cpuAlert{{services.pool, services.notifier}};
  services.scheduler->AddInterval(std::chrono::hours(1), [packages] { return packages.Run(); });
  services.scheduler->AddInterval(std::chrono::minutes(15), [sysinfo] { return sysinfo.Run(); });
  services.scheduler->AddInterval(std::chrono::minutes(15), [cpuAlert] { return cpuAlert.Run(); });
  return {};
}

}  // namespace orlane::app
