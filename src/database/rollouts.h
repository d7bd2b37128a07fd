#pragma once
// Rollouts: an update of every package on the servers of a group, in waves. The servers are the
// group's members when the rollout is created, ordered by host name; the first wave (the
// canaries) holds a count or a share of them, every later wave `wave_size`. Between waves the
// rollout waits `wave_wait_seconds`; when more than `max_failures` servers of a wave fail, it
// stops there.
//
// Table `rollouts` holds each rollout's state and the instance that runs it (`owner`), table
// `rollout_servers` each server's progress; both stay as history when the rollout has ended.
//
//   state      | meaning
//   waiting    | created, or between two waves (until `next_wave_at`); an instance takes it up
//   running    | a wave is in progress
//   paused     | an operator paused it: no server starts until it is resumed
//   done       | every wave ran
//   stopped    | a wave had more than `max_failures` failures
//   cancelled  | an operator cancelled it; its waiting servers never start
//
// A server's progress: waiting, running, done, failed (the update failed, or the server was
// offline afterwards) or skipped (offline when its turn came).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "database/pg/pool.h"
#include "database/windows.h"
#include "util/fields.h"
#include "util/result.h"
#include "util/time.h"

namespace orlane::database {

namespace asio = boost::asio;

inline constexpr std::int64_t kMaxRolloutWaveSize = 10000;
inline constexpr std::int64_t kMaxRolloutWaitSeconds = 7 * 24 * 3600;

// What an operator gives for a rollout: the first wave as a count or as a percentage of the
// group's servers (exactly one of the two), the size of every later wave, the wait between waves
// and how many failures a wave may have.
struct RolloutPlan {
  std::int64_t group_id = 0;
  std::optional<std::int64_t> first_wave_count;
  std::optional<std::int64_t> first_wave_percent;
  std::int64_t wave_size = 0;
  std::int64_t wave_wait_seconds = 0;
  std::int64_t max_failures = 0;
};
constexpr auto FieldsOf(const RolloutPlan* /*record*/) {
  using util::JsonField;
  return std::tuple{JsonField("groupId", &RolloutPlan::group_id),
                    JsonField("firstWaveCount", &RolloutPlan::first_wave_count, util::FieldOmittedWhenAbsent),
                    JsonField("firstWavePercent", &RolloutPlan::first_wave_percent, util::FieldOmittedWhenAbsent),
                    JsonField("waveSize", &RolloutPlan::wave_size),
                    JsonField("waveWaitSeconds", &RolloutPlan::wave_wait_seconds),
                    JsonField("maxFailures", &RolloutPlan::max_failures)};
}

// Refusals: "invalid rollout: <reason>" (a first wave of neither or both kinds, a count below 1,
// a percentage outside 1 to 100, a wave size outside 1 to 10,000, a wait outside 0 to a week,
// failures below 0).
util::Status ValidateRolloutPlan(const RolloutPlan& plan);

// How many of `members` servers the first wave takes (at least 1, at most all).
std::int64_t FirstWaveSize(const RolloutPlan& plan, std::int64_t members);

// Per-state counts of a rollout's servers.
struct RolloutCounts {
  std::int64_t waiting = 0;
  std::int64_t running = 0;
  std::int64_t done = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
};
constexpr auto FieldsOf(const RolloutCounts* /*record*/) {
  using util::JsonField;
  return std::tuple{JsonField("waiting", &RolloutCounts::waiting), JsonField("running", &RolloutCounts::running),
                    JsonField("done", &RolloutCounts::done), JsonField("failed", &RolloutCounts::failed),
                    JsonField("skipped", &RolloutCounts::skipped)};
}

struct RolloutServer {
  std::string machine_id;
  std::string hostname;
  std::int64_t wave = 0;
  std::string state;
  std::string error;
  std::optional<util::TimePoint> started_at;
  std::optional<util::TimePoint> finished_at;
};
constexpr auto FieldsOf(const RolloutServer* /*record*/) {
  using util::JsonField;
  return std::tuple{JsonField("machineId", &RolloutServer::machine_id),
                    JsonField("hostname", &RolloutServer::hostname),
                    JsonField("wave", &RolloutServer::wave),
                    JsonField("state", &RolloutServer::state),
                    JsonField("error", &RolloutServer::error),
                    JsonField("startedAt", &RolloutServer::started_at),
                    JsonField("finishedAt", &RolloutServer::finished_at)};
}

struct Rollout {
  std::int64_t id = 0;
  std::optional<std::int64_t> group_id;  // null once the group was deleted
  std::string group_name;
  std::int64_t first_wave_size = 0;
  std::int64_t wave_size = 0;
  std::int64_t wave_wait_seconds = 0;
  std::int64_t max_failures = 0;
  std::int64_t waves = 0;
  std::string state;
  std::int64_t current_wave = 0;
  std::string reason;  // why it stopped
  std::string created_by;
  util::TimePoint created_at;
  std::optional<util::TimePoint> next_wave_at;
  std::optional<util::TimePoint> finished_at;
  RolloutCounts counts;
  std::vector<RolloutServer> servers;  // only in the answer of one rollout
};
constexpr auto FieldsOf(const Rollout* /*record*/) {
  using util::JsonField;
  return std::tuple{JsonField("id", &Rollout::id),
                    JsonField("groupId", &Rollout::group_id),
                    JsonField("groupName", &Rollout::group_name),
                    JsonField("firstWaveSize", &Rollout::first_wave_size),
                    JsonField("waveSize", &Rollout::wave_size),
                    JsonField("waveWaitSeconds", &Rollout::wave_wait_seconds),
                    JsonField("maxFailures", &Rollout::max_failures),
                    JsonField("waves", &Rollout::waves),
                    JsonField("state", &Rollout::state),
                    JsonField("currentWave", &Rollout::current_wave),
                    JsonField("reason", &Rollout::reason),
                    JsonField("createdBy", &Rollout::created_by),
                    JsonField("createdAt", &Rollout::created_at),
                    JsonField("nextWaveAt", &Rollout::next_wave_at),
                    JsonField("finishedAt", &Rollout::finished_at),
                    JsonField("counts", &Rollout::counts),
                    JsonField("servers", &Rollout::servers)};
}

// Errors of CreateRollout that the request caused.
bool IsRolloutGroupMissing(const util::Error& error);  // "group not found"
bool IsRolloutGroupEmpty(const util::Error& error);    // "the group has no servers"
bool IsRolloutActive(const util::Error& error);        // "a rollout of this group is active"

// Creates a rollout of a validated plan over the group's current members, in one transaction:
// the new rollout's id. At most one rollout of a group is waiting, running or paused at a time.
asio::awaitable<util::Result<std::int64_t>> CreateRollout(pg::Pool& pool, const RolloutPlan& plan,
                                                          const std::string& created_by);

// Every rollout, newest first, with its counts (without servers); at most `limit`.
asio::awaitable<util::Result<std::vector<Rollout>>> ListRollouts(pg::Queryable& db, std::int64_t limit);
// One rollout with its counts and its servers by wave and host name, or nullopt.
asio::awaitable<util::Result<std::optional<Rollout>>> GetRollout(pg::Queryable& db, std::int64_t id);

// An operator's change of state. Pause: from waiting or running. Resume: from paused (to
// waiting; a wave already due starts at once). Cancel: from waiting, running or paused. The
// state afterwards, or nullopt for no such rollout; a change the current state does not allow
// fails with "the rollout is <state>".
enum class RolloutCommand { Pause, Resume, Cancel };
asio::awaitable<util::Result<std::optional<std::string>>> ChangeRolloutState(pg::Queryable& db, std::int64_t id,
                                                                             RolloutCommand command);
bool IsRolloutStateRefused(const util::Error& error);

// ---- for the instance that runs a rollout (background/rollouts.h) ----

// Takes one waiting or running rollout that no running instance owns (none, or one whose owner
// stopped) for `instance`, puts its servers that were left running back to waiting: its id, or
// nullopt when there is none to take.
asio::awaitable<util::Result<std::optional<std::int64_t>>> TakeOverRollout(pg::Queryable& db,
                                                                           const std::string& instance);

// The rollout's state as its runner needs it.
struct RolloutProgress {
  std::string state;
  std::optional<util::TimePoint> next_wave_at;
  std::int64_t max_failures = 0;
  std::int64_t wave_wait_seconds = 0;
  std::int64_t current_wave = 0;     // the wave started last
  std::optional<std::int64_t> wave;  // the first wave with servers waiting or running
  std::int64_t waves = 0;
  std::string owner;  // "" when no instance has it
};
asio::awaitable<util::Result<RolloutProgress>> GetRolloutProgress(pg::Queryable& db, std::int64_t id);

// A waiting server of a wave as its runner decides about it, read in one statement for the wave.
struct WaitingRolloutServer {
  std::string machine_id;
  bool present = false;  // false once the server was removed
  bool is_online = false;
  std::vector<MaintenanceWindow> windows;  // of every group it is in now
  // Set when the runner found it offline inside one of its windows (MarkOfflineInWindow).
  std::optional<util::TimePoint> offline_in_window_at;
};

// The waiting servers of a wave, by host name.
asio::awaitable<util::Result<std::vector<WaitingRolloutServer>>> WaitingServersOfWave(pg::Queryable& db,
                                                                                      std::int64_t id,
                                                                                      std::int64_t wave);

// The text of a server's state "skipped" when it stayed offline through its maintenance windows.
inline constexpr std::string_view kOfflineThroughWindows = "offline through its maintenance windows";

// The writes of the rollout's runner change it only while `instance` owns it.
//
// Moves a waiting rollout to running for `wave` (false when its state is not waiting any more).
asio::awaitable<util::Result<bool>> StartRolloutWave(pg::Queryable& db, std::int64_t id, std::int64_t wave,
                                                     const std::string& instance);
// The end of a wave: stopped when it had more than max_failures failures (reason "wave <n>: <k>
// servers failed"), done when no wave is left, otherwise waiting until `next_wave_at`. Only a
// running rollout changes. The state afterwards, "" when another instance owns it.
asio::awaitable<util::Result<std::string>> EndRolloutWave(pg::Queryable& db, std::int64_t id, std::int64_t wave,
                                                          util::TimePoint next_wave_at, const std::string& instance);

// A server's progress: "running" sets its start, "waiting" clears its start and end, the others
// set its end. False when another instance owns the rollout.
asio::awaitable<util::Result<bool>> SetRolloutServerState(pg::Queryable& db, std::int64_t id,
                                                          const std::string& instance, const std::string& machine_id,
                                                          std::string_view state, const std::string& error = "");

// Notes that a waiting server was found offline inside one of its maintenance windows (kept
// from the first time on). False when another instance owns the rollout.
asio::awaitable<util::Result<bool>> MarkOfflineInWindow(pg::Queryable& db, std::int64_t id, const std::string& instance,
                                                        const std::string& machine_id);
// A waiting server of `wave` that stayed offline through a whole window it was due in: the first
// time it moves to the next wave (it stays in the last one) to be taken in its next window; the
// second time it is skipped (kOfflineThroughWindows). Whether it still waits in `wave`, or
// nullopt when another instance owns the rollout.
asio::awaitable<util::Result<std::optional<bool>>> PassMissedWindow(pg::Queryable& db, std::int64_t id,
                                                                    const std::string& instance,
                                                                    const std::string& machine_id, std::int64_t wave);

// Gives the rollout up (owner null), whatever its state, if `instance` owns it.
asio::awaitable<util::Status> ReleaseRollout(pg::Queryable& db, std::int64_t id, const std::string& instance);

// ---- a part of one rollout's servers, for a live view of a large rollout ----

inline constexpr std::int64_t kMaxRolloutServerPage = 500;

// Which of a rollout's servers go with it: those in `state` (every state when absent), by wave
// and host name, from `offset` on, at most `limit` (all when absent).
struct RolloutServerSlice {
  std::optional<std::string> state;
  std::int64_t offset = 0;
  std::optional<std::int64_t> limit;
};

// One rollout with its counts (over all its servers) and the slice of its servers, or nullopt.
// The slice and the counts are read in one snapshot.
asio::awaitable<util::Result<std::optional<Rollout>>> GetRolloutSlice(pg::Pool& pool, std::int64_t id,
                                                                      const RolloutServerSlice& slice);

}  // namespace orlane::database
