#pragma once
// What the server counts about its scheduled jobs: runs, failed runs and their time by job, and
// the servers each refresh reached or missed. The job names are the ones under which instances
// claim their runs (claimed_run.h), a fixed set.

#include <chrono>
#include <string_view>

namespace orlane::background {

inline constexpr std::string_view kJobCleanup = "cleanup";
inline constexpr std::string_view kJobRefreshSysinfo = "refresh-sysinfo";
inline constexpr std::string_view kJobRefreshPackages = "refresh-packages";
inline constexpr std::string_view kJobCpuAlert = "cpu-alert";
inline constexpr std::string_view kJobHeldUpdates = "held-updates";

// A run of `job` on this instance that took `seconds`; `failed` when it threw.
void RecordJobRun(std::string_view job, bool failed, double seconds);
// A run of `job` that ended without doing its work (the servers could not be listed, ...).
void CountJobFailure(std::string_view job);
// One server of a refresh run of `job`: refreshed, or not (the agent or the database failed).
void CountRefreshedServer(std::string_view job, bool ok);
// A refresh run of `job` from its start until its last server was done.
void RecordRefreshDuration(std::string_view job, std::chrono::steady_clock::time_point started);

}  // namespace orlane::background
