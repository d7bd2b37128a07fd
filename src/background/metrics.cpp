/*
 * Keeps the metric families for scheduled jobs in the default registry and gives the jobs plain
 * functions to count with. Each accessor registers its family on the first call and returns the
 * same reference afterwards. The `registered` constant calls them all during static
 * initialisation, and the recording functions then only pick the labels and add a value.
 */
#include "background/metrics.h"

#include "util/metrics.h"

namespace orlane::background {

namespace metrics = util::metrics;

namespace {

// Job names are ours, never input; the cap only guards against a mistake.
constexpr std::size_t kMaxJobs = 32;

// The local static makes registration happen once, even when several threads call at the same
// time.
metrics::CounterFamily& Runs() {
  static auto& family = metrics::DefaultRegistry().AddCounter(
      "orlane_job_runs_total", "Scheduled job runs on this instance, by job.", {"job"}, kMaxJobs);
  return family;
}

metrics::CounterFamily& Failures() {
  static auto& family = metrics::DefaultRegistry().AddCounter(
      "orlane_job_failures_total", "Scheduled job runs that failed as a whole, by job.", {"job"}, kMaxJobs);
  return family;
}

metrics::HistogramFamily& Durations() {
  static auto& family = metrics::DefaultRegistry().AddHistogram("orlane_job_duration_seconds",
                                                                "Time a scheduled job run held its claim, by job.",
                                                                {"job"}, metrics::RunDurationBuckets(), kMaxJobs);
  return family;
}

// Each job can appear with two outcomes, so the cap is doubled: 32 jobs give 64 label pairs.
metrics::CounterFamily& RefreshedServers() {
  static auto& family = metrics::DefaultRegistry().AddCounter(
      "orlane_refresh_servers_total", "Servers of refresh runs, by job and outcome (ok, failed).", {"job", "outcome"},
      kMaxJobs * 2);
  return family;
}

metrics::HistogramFamily& RefreshDurations() {
  static auto& family = metrics::DefaultRegistry().AddHistogram(
      "orlane_refresh_duration_seconds", "Time of refresh runs from their start until their last server was done.",
      {"job"}, metrics::RunDurationBuckets(), kMaxJobs);
  return family;
}

// The families show from the first scrape on, before any run.
[[maybe_unused]] const bool registered =
    (Runs(), Failures(), Durations(), RefreshedServers(), RefreshDurations(), true);

}  // namespace

void RecordJobRun(std::string_view job, bool failed, double seconds) {
  Runs().With({job}).Inc();
  if (failed) Failures().With({job}).Inc();
  Durations().With({job}).Observe(seconds);
}

// Leaves the run counter alone. It is meant for runs that return early without throwing; calling
// it and then throwing would count the same failure twice, as RecordJobRun adds one for a run
// marked failed.
void CountJobFailure(std::string_view job) { Failures().With({job}).Inc(); }

void CountRefreshedServer(std::string_view job, bool ok) { RefreshedServers().With({job, ok ? "ok" : "failed"}).Inc(); }

void RecordRefreshDuration(std::string_view job, std::chrono::steady_clock::time_point started) {
  // The steady clock keeps the duration right when the system time is changed during a run.
  RefreshDurations().With({job}).Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace orlane::background
