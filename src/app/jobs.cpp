/*
 * Turns job objects into work that instances on one database share. ScheduleJobs reads the
 * settings, builds the jobs and wraps the scheduled ones with Claimed, which yields the function
 * the scheduler calls with a period; RunShared then passes the job to RunClaimed under its name.
 * InitialRefresh reaches RunClaimed without the scheduler, once at start. The rollout runner is
 * spawned on its own, outside both paths.
 */
#include "app/jobs.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <string>

#include "background/claimed_run.h"
#include "background/cleanup.h"
#include "background/cpualert.h"
#include "background/held_updates.h"
#include "background/metrics.h"
#include "background/packages.h"
#include "background/rollouts.h"
#include "background/sysinfo.h"
#include "logging/log.h"
#include "util/env.h"

namespace orlane::app {

namespace asio = boost::asio;
using background::Period;
using background::Scheduler;

namespace {

// The names under which instances on one database claim the runs.
const std::string kCleanup(background::kJobCleanup);
// This name and kRefreshPackages are each used by InitialRefresh and by the interval job; both
// uses must match, or a start's run would not count against the interval runs.
const std::string kRefreshSysinfo(background::kJobRefreshSysinfo);
const std::string kRefreshPackages(background::kJobRefreshPackages);
const std::string kCpuAlert(background::kJobCpuAlert);
const std::string kHeldUpdates(background::kJobHeldUpdates);

template <class JobT>
std::function<asio::awaitable<void>()> RunOf(JobT job) {
  // The closure owns a copy of the job, and Run is called on that copy, so Run must be const.
  return [job] { return job.Run(); };
}

// The parameters are taken by value because a coroutine starts later than its call: references
// could dangle by then.
template <class JobT>
asio::awaitable<void> RunShared(std::shared_ptr<database::pg::Pool> pool, std::string name, Period period, JobT job) {
  auto run = RunOf(job);
  co_await background::RunClaimed(std::move(pool), std::move(name), period, std::move(run));
}

// The scheduler's job: a run of `job` for one period, shared with the other instances.
template <class JobT>
background::Job Claimed(std::shared_ptr<database::pg::Pool> pool, std::string name, JobT job) {
  // Copies rather than moves, since the scheduler calls this once per period and the captures must
  // still be whole the next time.
  return [pool, name, job](Period period) { return RunShared(pool, name, period, job); };
}

asio::awaitable<void> InitialRefresh(std::shared_ptr<database::pg::Pool> pool, JobIntervals intervals,
                                     background::RefreshSysinfoJob sysinfo, background::RefreshPackagesJob packages) {
  // Read once for both runs: if the system information run takes 20 seconds, the package run still
  // claims the period of the start, not one computed 20 seconds later.
  const auto now = std::chrono::system_clock::now();
  auto run_sysinfo = RunOf(sysinfo);
  co_await background::RunClaimed(pool, kRefreshSysinfo, Scheduler::IntervalPeriod(now, intervals.sysinfo),
                                  std::move(run_sysinfo), background::ClaimKind::KAtStart);
  auto run_packages = RunOf(packages);
  co_await background::RunClaimed(pool, kRefreshPackages, Scheduler::IntervalPeriod(now, intervals.packages),
                                  std::move(run_packages), background::ClaimKind::KAtStart);
}

}  // namespace

// The first invalid setting ends the reading. With SYSINFO_REFRESH_INTERVAL=300 and the others
// unset, the result is 300, 3600 and 900 seconds.
util::Result<JobIntervals> JobIntervalsFromEnvironment() {
  JobIntervals intervals;
  auto sysinfo = util::GetEnvSeconds("SYSINFO_REFRESH_INTERVAL", intervals.sysinfo);
  if (!sysinfo) return sysinfo.error();
  auto packages = util::GetEnvSeconds("PACKAGE_REFRESH_INTERVAL", intervals.packages);
  if (!packages) return packages.error();
  auto cpu_alert = util::GetEnvSeconds("CPU_ALERT_INTERVAL", intervals.cpu_alert);
  if (!cpu_alert) return cpu_alert.error();
  return JobIntervals{*sysinfo, *packages, *cpu_alert};
}

// A setting that can fail must be read above the cleanup job, as the rollout concurrency and audit
// retention are: an error returned further down would leave jobs already running.
util::Status ScheduleJobs(Services& services) {
  auto concurrency = background::PackageRefreshConcurrencyFromEnvironment();
  if (!concurrency) return concurrency.error();
  auto sysinfo_concurrency = background::SysinfoRefreshConcurrencyFromEnvironment();
  if (!sysinfo_concurrency) return sysinfo_concurrency.error();
  auto intervals = JobIntervalsFromEnvironment();
  if (!intervals) return intervals.error();

  auto rollout_concurrency = background::RolloutConcurrencyFromEnvironment();
  if (!rollout_concurrency) return rollout_concurrency.error();
  auto audit_retention = background::AuditRetentionDaysFromEnvironment();
  if (!audit_retention) return audit_retention.error();

  background::CleanupJob cleanup{services.pool, *audit_retention};
  if (util::Status scheduled = services.scheduler->AddCron("0 0 * * *", Claimed(services.pool, kCleanup, cleanup));
      !scheduled) {
    logging::Error("Failed to schedule cleanup job", {{"error", scheduled.error()}});
  }

  background::RefreshSysinfoJob sysinfo{services.pool, services.notifier, nullptr, *sysinfo_concurrency};
  background::RefreshPackagesJob packages{services.pool, services.notifier, services.mailer, *concurrency};
  // Gets copies of both jobs, as the detached task outlives this function; the same objects are
  // scheduled at their intervals below.
  asio::co_spawn(services.executor, InitialRefresh(services.pool, *intervals, sysinfo, packages), asio::detached);

  background::CpuAlertJob cpu_alert{{services.pool, services.notifier}};
  services.scheduler->AddInterval(intervals->packages, Claimed(services.pool, kRefreshPackages, packages));
  services.scheduler->AddInterval(intervals->sysinfo, Claimed(services.pool, kRefreshSysinfo, sysinfo));
  services.scheduler->AddInterval(intervals->cpu_alert, Claimed(services.pool, kCpuAlert, cpu_alert));
  // Runs every minute, with no setting for the interval, and shares the package refresh's
  // concurrency value.
  background::HeldUpdatesJob held_updates{services.pool, services.notifier, std::make_shared<background::SystemClock>(),
                                          *concurrency};
  services.scheduler->AddInterval(std::chrono::minutes(1), Claimed(services.pool, kHeldUpdates, held_updates));

  background::RolloutRunner rollouts{services.pool, std::make_shared<background::SystemClock>(),
                                     std::chrono::seconds(1), *rollout_concurrency};
  asio::co_spawn(services.executor, background::RunRollouts(rollouts), asio::detached);
  return {};
}

}  // namespace orlane::app
