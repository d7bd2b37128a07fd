/*
 * Stores rollouts that update a group's servers wave by wave. CreateRollout copies the group's
 * members into rollout_servers with a wave each, so the waves do not follow later changes of the
 * group. An instance then claims a rollout with TakeOverRollout, reads its progress, starts a
 * wave, records what happens to each server and ends the wave. Those wave and server updates name
 * the owner in their condition, so an instance that has lost the rollout changes nothing and sees
 * that in the result. Users' commands go through ChangeRolloutState and depend on the state alone.
 */
#include "database/rollouts.h"

#include <algorithm>

#include "database/in_transaction.h"
#include "database/instance_lock.h"
#include "database/rows.h"
#include "database/tags.h"

namespace orlane::database {

namespace {

constexpr std::string_view kUniqueViolation = "23505";

// The count is a subquery, so a group without matching servers still gives a row, with 0 members;
// no row at all means that the group does not exist. The tag condition is the one
// kInsertRolloutServers uses and must stay equal to it.
const std::string kGroupMembers = "select (select count(*) from servers s where " +
                                  TagExpressionCondition("s.machine_id", "g.all_of", "g.any_of", "g.none_of") +
                                  ") as members, g.name from server_groups g where g.id = $1";
// The 1 for waves is provisional: the real number is known only when the server rows exist, and
// kCountWaves then sets it.
constexpr std::string_view kInsertRollout =
    "insert into rollouts (group_id, group_name, first_wave_size, wave_size, wave_wait_seconds, max_failures, waves, "
    "created_by) values ($1, $2, $3, $4, $5, $6, 1, $7) returning id";
// The members by host name: the first `first_wave_size` form wave 0, the rest waves of wave_size.
const std::string kInsertRolloutServers =
    "insert into rollout_servers (rollout_id, server_id, hostname, position, wave) "
    "select r.id, m.machine_id, m.hostname, m.position, "
    "case when m.position < r.first_wave_size then 0 else 1 + (m.position - r.first_wave_size) / r.wave_size end "
    "from rollouts r, (select s.machine_id, s.hostname, "
    "row_number() over (order by s.hostname, s.machine_id) - 1 as position from servers s, server_groups g "
    "where g.id = $2 and " +
    TagExpressionCondition("s.machine_id", "g.all_of", "g.any_of", "g.none_of") + ") m where r.id = $1";
// Waves are numbered from 0, so the highest number plus one is their count: waves 0 to 2 give 3.
constexpr std::string_view kCountWaves =
    "update rollouts set waves = (select coalesce(max(wave), 0) + 1 from rollout_servers where rollout_id = $1) "
    "where id = $1 returning waves";

// These columns expect the table under the alias r. The five counts travel as one text separated
// by commas, and ReadCounts relies on their order here.
constexpr std::string_view kRolloutColumns =
    "r.id, r.group_id, r.group_name, r.first_wave_size, r.wave_size, r.wave_wait_seconds, r.max_failures, r.waves, "
    "r.state, r.current_wave, r.reason, r.created_by, r.created_at, r.next_wave_at, r.finished_at, "
    "(select count(*) filter (where state = 'waiting') || ',' || count(*) filter (where state = 'running') || ',' || "
    "count(*) filter (where state = 'done') || ',' || count(*) filter (where state = 'failed') || ',' || "
    "count(*) filter (where state = 'skipped') from rollout_servers where rollout_id = r.id) as counts";
constexpr std::string_view kRolloutServerColumns = "server_id, hostname, wave, state, error, started_at, finished_at";

// Each waiting server with what decides whether it starts now: whether it is still there and
// online, and the windows of the groups it is in (the same JSON as a window's answer).
const std::string kWaitingServersOfWave =
    "select rs.server_id, s.machine_id is not null as present, coalesce(s.is_online, false) as is_online, "
    "rs.offline_in_window_at, " +
    WindowsOfServerJson("rs.server_id") +
    " as windows from rollout_servers rs left join servers s on s.machine_id = rs.server_id "
    "where rs.rollout_id = $1 and rs.wave = $2 and rs.state = 'waiting' order by rs.position";
// $3: the instance that must own the rollout.
constexpr std::string_view kMarkOfflineInWindow =
    "update rollout_servers rs set offline_in_window_at = coalesce(rs.offline_in_window_at, now()) from rollouts r "
    "where r.id = $1 and r.owner = $3 and rs.rollout_id = r.id and rs.server_id = $2 and rs.state = 'waiting' "
    "returning rs.server_id";
// $3: the instance that must own the rollout, $4: the error of a skipped server, $5: its wave.
constexpr std::string_view kPassMissedWindow =
    "update rollout_servers rs set offline_in_window_at = null, windows_missed = rs.windows_missed + 1, "
    "state = case when rs.windows_missed > 0 then 'skipped' else rs.state end, "
    "error = case when rs.windows_missed > 0 then $4 else rs.error end, "
    "finished_at = case when rs.windows_missed > 0 then now() end, "
    "wave = case when rs.windows_missed > 0 then rs.wave else least(rs.wave + 1, r.waves - 1) end "
    "from rollouts r where r.id = $1 and r.owner = $3 and rs.rollout_id = r.id and rs.server_id = $2 and "
    "rs.state = 'waiting' returning rs.state = 'waiting' and rs.wave = $5 as waits";

// The states that Cancel can end. The others, done, stopped and cancelled, are final: no statement
// here leads out of them.
constexpr std::string_view kActiveStates = "('waiting', 'running', 'paused')";

// Splits the counts text of kRolloutColumns, which holds all five numbers in the order of the
// array below. For "4,0,12,1,0" the third round starts at 4, finds the comma at 6 and reads 12,
// and the fourth starts at 7.
util::Status ReadCounts(std::string_view text, RolloutCounts& counts) {
  std::int64_t* members[] = {&counts.waiting, &counts.running, &counts.done, &counts.failed, &counts.skipped};
  std::size_t at = 0;
  for (std::int64_t* member : members) {
    // No comma follows the last number: find returns npos, and min turns that into the end of the
    // text.
    const std::size_t end = std::min(text.find(',', at), text.size());
    const std::string part(text.substr(at, end - at));
    *member = part.empty() ? 0 : std::stoll(part);
    at = end + 1;
  }
  return {};
}

util::Status ReadRollout(const pg::Row& row, Rollout& r) {
  // The type of the target member picks the conversion, so changing a member's type in Rollout
  // also changes how its column is read.
  auto read = [&row](std::string_view column, auto& out) -> util::Status {
    using T = std::remove_reference_t<decltype(out)>;
    auto value = row.Get<T>(column);
    if (!value) return value.error();
    out = std::move(*value);
    return {};
  };
  // The braced list runs every read, left to right, before the loop sees the first status. The
  // loop then returns the failure of the earliest column, and by that time r may be partly filled.
  for (auto s : {read("id", r.id), read("group_id", r.group_id), read("group_name", r.group_name),
                 read("first_wave_size", r.first_wave_size), read("wave_size", r.wave_size),
                 read("wave_wait_seconds", r.wave_wait_seconds), read("max_failures", r.max_failures),
                 read("waves", r.waves), read("state", r.state), read("current_wave", r.current_wave),
                 read("reason", r.reason), read("created_by", r.created_by), read("created_at", r.created_at),
                 read("next_wave_at", r.next_wave_at), read("finished_at", r.finished_at)}) {
    if (!s) return s;
  }
  return ReadCounts(row.Text("counts"), r.counts);
}

util::Status ReadRolloutServer(const pg::Row& row, RolloutServer& s) {
  auto read = [&row](std::string_view column, auto& out) -> util::Status {
    using T = std::remove_reference_t<decltype(out)>;
    auto value = row.Get<T>(column);
    if (!value) return value.error();
    out = std::move(*value);
    return {};
  };
  // Each name must also stand in kRolloutServerColumns, the select list of both queries that use
  // this reader.
  for (auto status :
       {read("server_id", s.machine_id), read("hostname", s.hostname), read("wave", s.wave), read("state", s.state),
        read("error", s.error), read("started_at", s.started_at), read("finished_at", s.finished_at)}) {
    if (!status) return status;
  }
  return {};
}

// This error and the two below are recognised by their message alone (see IsPlain), so their texts
// must differ from each other and from any other plain error that can reach the same caller.
const util::Error& ErrGroupMissing() {
  static const util::Error error("group not found");
  return error;
}
const util::Error& ErrGroupEmpty() {
  static const util::Error error("the group has no servers");
  return error;
}
const util::Error& ErrActive() {
  static const util::Error error("a rollout of this group is active");
  return error;
}

// An error with database fields never matches, even with the same text, so a message from the
// server is not mistaken for one of the errors above.
bool IsPlain(const util::Error& error, const util::Error& kind) {
  return !error.DatabaseFields() && error.Message() == kind.Message();
}

}  // namespace

util::Status ValidateRolloutPlan(const RolloutPlan& plan) {
  // The two sides are equal when both forms are given or neither is; exactly one must be set. The
  // later checks on each form rely on this and test only the one that is present.
  if (plan.first_wave_count.has_value() == plan.first_wave_percent.has_value()) {
    return util::Error("invalid rollout: give the first wave as firstWaveCount or as firstWavePercent");
  }
  if (plan.first_wave_count && *plan.first_wave_count < 1) {
    return util::Error("invalid rollout: firstWaveCount must be at least 1");
  }
  if (plan.first_wave_percent && (*plan.first_wave_percent < 1 || *plan.first_wave_percent > 100)) {
    return util::Error("invalid rollout: firstWavePercent must be 1 to 100");
  }
  // The messages spell out the limits as numbers, so a change of a constant needs the same change
  // in its message.
  if (plan.wave_size < 1 || plan.wave_size > kMaxRolloutWaveSize) {
    return util::Error("invalid rollout: waveSize must be 1 to 10000");
  }
  if (plan.wave_wait_seconds < 0 || plan.wave_wait_seconds > kMaxRolloutWaitSeconds) {
    return util::Error("invalid rollout: waveWaitSeconds must be 0 to 604800");
  }
  // No more than a wave may hold (and within the integer column).
  if (plan.max_failures < 0 || plan.max_failures > kMaxRolloutWaveSize) {
    return util::Error("invalid rollout: maxFailures must be 0 to 10000");
  }
  return {};
}

// A percentage is rounded up: 10 percent of 25 members gives (250 + 99) / 100 = 3. A count beyond
// the group is cut to it, so 50 for 8 members gives 8 and a single wave. The case without members
// must be handled first, because clamp requires that its lower bound, 1, does not exceed its upper
// one.
std::int64_t FirstWaveSize(const RolloutPlan& plan, std::int64_t members) {
  if (members <= 0) return 0;
  std::int64_t size = plan.first_wave_count.value_or(0);
  if (plan.first_wave_percent) size = (members * *plan.first_wave_percent + 99) / 100;
  return std::clamp<std::int64_t>(size, 1, members);
}

bool IsRolloutGroupMissing(const util::Error& error) { return IsPlain(error, ErrGroupMissing()); }
bool IsRolloutGroupEmpty(const util::Error& error) { return IsPlain(error, ErrGroupEmpty()); }
bool IsRolloutActive(const util::Error& error) { return IsPlain(error, ErrActive()); }

// The steps share one transaction, so other connections do not see a rollout without its servers
// or with the provisional wave count. plan and created_by are used by reference after suspensions:
// the caller must keep them alive until the result is there.
asio::awaitable<util::Result<std::int64_t>> CreateRollout(pg::Pool& pool, const RolloutPlan& plan,
                                                          const std::string& created_by) {
  co_return co_await InTransaction(pool, [&](pg::Queryable& tx) -> asio::awaitable<util::Result<std::int64_t>> {
    auto group = co_await tx.Query(kGroupMembers, plan.group_id);
    if (!group) co_return group.error();
    if (group->RowCount() == 0) co_return ErrGroupMissing();
    auto row = OneRow(*group);
    if (!row) co_return row.error();
    auto members = row->Get<std::int64_t>("members");
    if (!members) co_return members.error();
    // Refused before anything is written: such a rollout would have no server rows and a first
    // wave of size 0.
    if (*members == 0) co_return ErrGroupEmpty();
    auto name = row->Get<std::string>("name");
    if (!name) co_return name.error();
    auto inserted = co_await tx.Query(kInsertRollout, plan.group_id, *name, FirstWaveSize(plan, *members),
                                      plan.wave_size, plan.wave_wait_seconds, plan.max_failures, created_by);
    if (!inserted) {
      // The database decides at the insert whether another rollout of the group is active, so
      // there is no gap between a check and the write. Every unique violation of this insert is
      // read that way; another unique constraint on rollouts would have to be told apart here.
      if (inserted.error().DatabaseFields() && inserted.error().DatabaseFields()->code == kUniqueViolation) {
        co_return ErrActive();
      }
      co_return inserted.error();
    }
    auto id_row = OneRow(*inserted);
    if (!id_row) co_return id_row.error();
    auto id = id_row->Get<std::int64_t>("id");
    if (!id) co_return id.error();
    // Positions count from 0 and the division drops the remainder. With a first wave of 2 and a
    // wave size of 3, positions 0 and 1 are wave 0, positions 2 to 4 are wave 1, as 1 + (4 - 2) /
    // 3 = 1, and position 5 opens wave 2.
    if (auto servers = co_await tx.Query(kInsertRolloutServers, *id, plan.group_id); !servers) {
      co_return servers.error();
    }
    // Must follow the insert of the server rows, from which it counts. Only its failure matters
    // here; the returned number is not read.
    if (auto waves = co_await tx.Query(kCountWaves, *id); !waves) co_return waves.error();
    co_return *id;
  });
}

// Newest first, by id. The servers of each rollout are not loaded; GetRollout and GetRolloutSlice
// do that.
asio::awaitable<util::Result<std::vector<Rollout>>> ListRollouts(pg::Queryable& db, std::int64_t limit) {
  auto result = co_await db.Query(
      "select " + std::string(kRolloutColumns) + " from rollouts r order by r.id desc limit $1", limit);
  if (!result) co_return result.error();
  co_return MapRows<Rollout>(*result, ReadRollout);
}

// An unknown id is a success that holds nullopt, so callers must tell it apart from an error. The
// whole server list is loaded, by wave and then by position.
asio::awaitable<util::Result<std::optional<Rollout>>> GetRollout(pg::Queryable& db, std::int64_t id) {
  auto result = co_await db.Query("select " + std::string(kRolloutColumns) + " from rollouts r where r.id = $1", id);
  if (!result) co_return result.error();
  auto rollouts = MapRows<Rollout>(*result, ReadRollout);
  if (!rollouts) co_return rollouts.error();
  if (rollouts->empty()) co_return std::optional<Rollout>();
  auto servers = co_await db.Query("select " + std::string(kRolloutServerColumns) +
                                       " from rollout_servers where rollout_id = $1 order by wave, position",
                                   id);
  if (!servers) co_return servers.error();
  auto listed = MapRows<RolloutServer>(*servers, ReadRolloutServer);
  if (!listed) co_return listed.error();
  rollouts->front().servers = std::move(*listed);
  co_return std::optional<Rollout>(std::move(rollouts->front()));
}

// Matches the opening words of the error that ChangeRolloutState builds, since the state named
// after them varies. The two texts must be changed together.
bool IsRolloutStateRefused(const util::Error& error) {
  return !error.DatabaseFields() && error.Message().starts_with("the rollout is ");
}

// Gives the new state, nullopt for an unknown id, or an error that names the state which forbids
// the command. The states a command may start from stand in the update's condition, so test and
// change are one step, and a rollout that ended a moment earlier is not revived.
asio::awaitable<util::Result<std::optional<std::string>>> ChangeRolloutState(pg::Queryable& db, std::int64_t id,
                                                                             RolloutCommand command) {
  std::string sql;
  switch (command) {
    case RolloutCommand::Pause:
      // Only the rollout's own row changes; servers that are being updated keep their state. While
      // it is paused, StartRolloutWave and EndRolloutWave match nothing, as they ask for waiting
      // and running.
      sql = "update rollouts set state = 'paused' where id = $1 and state in ('waiting', 'running') returning state";
      break;
    case RolloutCommand::Resume:
      // Resuming leads to waiting even if the pause interrupted a running wave. Neither pause nor
      // resume touches next_wave_at, so the time set for the next wave stays as it was.
      sql = "update rollouts set state = 'waiting' where id = $1 and state = 'paused' returning state";
      break;
    case RolloutCommand::Cancel:
      sql =
          "update rollouts set state = 'cancelled', finished_at = now(), next_wave_at = null where id = $1 and "
          "state in " +
          std::string(kActiveStates) + " returning state";
      break;
  }
  auto changed = co_await db.Query(sql, id);
  if (!changed) co_return changed.error();
  if (changed->RowCount() == 1) co_return std::optional<std::string>(std::string((*changed)[0].Text("state")));
  // Reached only when the update matched nothing; this query tells an unknown id from a state that
  // does not allow the command.
  auto current = co_await db.Query("select state from rollouts where id = $1", id);
  if (!current) co_return current.error();
  if (current->RowCount() == 0) co_return std::optional<std::string>();
  co_return util::Error("the rollout is " + std::string((*current)[0].Text("state")));
}

// Claims the rollout with the lowest id that has no owner, or whose owner is another instance that
// is not running. Instances that ask at the same moment skip a row that one of them has locked, so
// they neither wait for each other nor claim the same rollout. Paused rollouts, and those this
// instance already owns, are not picked.
asio::awaitable<util::Result<std::optional<std::int64_t>>> TakeOverRollout(pg::Queryable& db,
                                                                           const std::string& instance) {
  const std::string take =
      "update rollouts set owner = $1 where id = (select id from rollouts where state in ('waiting', 'running') and "
      "(owner is null or (owner <> $1 and not " +
      InstanceIsRunning("owner") + ")) order by id limit 1 for update skip locked) returning id";
  auto taken = co_await db.Query(take, instance);
  if (!taken) co_return taken.error();
  if (taken->RowCount() == 0) co_return std::optional<std::int64_t>();
  auto id = (*taken)[0].Get<std::int64_t>("id");
  if (!id) co_return id.error();
  // The updates that a stopped instance left running start again: an update of every package
  // may run twice.
  auto reset = co_await db.Query(
      "update rollout_servers set state = 'waiting', started_at = null where rollout_id = $1 and state = 'running'",
      *id);
  // Only server rows were reset. A rollout found running stays in that state, and the new owner
  // learns of it from GetRolloutProgress.
  if (!reset) co_return reset.error();
  co_return std::optional<std::int64_t>(*id);
}

// wave is the lowest wave with a server still waiting or running, and empty when none is left,
// while current_wave is the one started last. Once waves 0 and 1 are finished, wave is 2 and
// current_wave still 1 until the next start.
asio::awaitable<util::Result<RolloutProgress>> GetRolloutProgress(pg::Queryable& db, std::int64_t id) {
  auto result = co_await db.Query(
      "select state, next_wave_at, max_failures, wave_wait_seconds, waves, current_wave, coalesce(owner, '') as owner, "
      "(select min(wave) from rollout_servers "
      "where rollout_id = r.id and state in ('waiting', 'running')) as wave from rollouts r where id = $1",
      id);
  if (!result) co_return result.error();
  auto row = OneRow(*result);
  if (!row) co_return row.error();
  RolloutProgress progress;
  auto state = row->Get<std::string>("state");
  if (!state) co_return state.error();
  progress.state = std::move(*state);
  auto next = row->Get<std::optional<util::TimePoint>>("next_wave_at");
  if (!next) co_return next.error();
  progress.next_wave_at = *next;
  auto failures = row->Get<std::int64_t>("max_failures");
  if (!failures) co_return failures.error();
  progress.max_failures = *failures;
  auto wait = row->Get<std::int64_t>("wave_wait_seconds");
  if (!wait) co_return wait.error();
  progress.wave_wait_seconds = *wait;
  auto waves = row->Get<std::int64_t>("waves");
  if (!waves) co_return waves.error();
  progress.waves = *waves;
  auto current = row->Get<std::int64_t>("current_wave");
  if (!current) co_return current.error();
  progress.current_wave = *current;
  auto wave = row->Get<std::optional<std::int64_t>>("wave");
  if (!wave) co_return wave.error();
  progress.wave = *wave;
  // The query turns a missing owner into an empty string, so empty means that nobody holds the
  // rollout.
  progress.owner = std::string(row->Text("owner"));
  co_return progress;
}

asio::awaitable<util::Result<std::vector<WaitingRolloutServer>>> WaitingServersOfWave(pg::Queryable& db,
                                                                                      std::int64_t id,
                                                                                      std::int64_t wave) {
  // The left join keeps servers whose own row is gone: they come back with present and is_online
  // false, so the caller can deal with them instead of losing them from the wave.
  auto result = co_await db.Query(kWaitingServersOfWave, id, wave);
  if (!result) co_return result.error();
  std::vector<WaitingRolloutServer> servers;
  servers.reserve(result->RowCount());
  for (pg::Row row : *result) {
    WaitingRolloutServer& server = servers.emplace_back();
    server.machine_id = std::string(row.Text("server_id"));
    auto present = row.Get<bool>("present");
    if (!present) co_return present.error();
    server.present = *present;
    auto online = row.Get<bool>("is_online");
    if (!online) co_return online.error();
    server.is_online = *online;
    auto offline = row.Get<std::optional<util::TimePoint>>("offline_in_window_at");
    if (!offline) co_return offline.error();
    server.offline_in_window_at = *offline;
    if (util::Status read = ReadJsonColumn(row, "windows", server.windows); !read) co_return read.error();
  }
  co_return servers;
}

// False is not a failure: the rollout was paused, cancelled or taken over since the caller last
// looked, and nothing was changed. The time in next_wave_at is not checked here; waiting for it is
// up to the caller.
asio::awaitable<util::Result<bool>> StartRolloutWave(pg::Queryable& db, std::int64_t id, std::int64_t wave,
                                                     const std::string& instance) {
  auto started = co_await db.Query(
      "update rollouts set state = 'running', current_wave = $2, next_wave_at = null where id = $1 and "
      "state = 'waiting' and owner = $3",
      id, wave, instance);
  if (!started) co_return started.error();
  co_return started->AffectedRows() == 1;
}

// Only this wave's failures count, and only more than max_failures stop the rollout: with a limit
// of 2, two failures go on and three in wave 0 stop it with "wave 1: 3 servers failed", as the
// text counts waves from 1. Otherwise it is done when no later wave has a waiting server. Servers
// still waiting in this same wave are not looked at, so call this when the wave has none left.
asio::awaitable<util::Result<std::string>> EndRolloutWave(pg::Queryable& db, std::int64_t id, std::int64_t wave,
                                                          util::TimePoint next_wave_at, const std::string& instance) {
  auto ended = co_await db.Query(
      "with f as (select count(*) filter (where wave = $2 and state = 'failed') as failed, "
      "count(*) filter (where wave > $2 and state = 'waiting') as later from rollout_servers where rollout_id = $1) "
      "update rollouts r set "
      "state = case when f.failed > r.max_failures then 'stopped' when f.later = 0 then 'done' else 'waiting' end, "
      "reason = case when f.failed > r.max_failures then 'wave ' || ($2 + 1) || ': ' || f.failed || "
      "' servers failed' else r.reason end, "
      "next_wave_at = case when f.failed <= r.max_failures and f.later > 0 then $3::timestamptz end, "
      "finished_at = case when f.failed > r.max_failures or f.later = 0 then now() end "
      "from f where r.id = $1 and r.state = 'running' and r.owner = $4 returning r.state",
      id, wave, next_wave_at, instance);
  if (!ended) co_return ended.error();
  // Nothing was ended. If the instance still owns the rollout, its present state is returned, such
  // as paused or cancelled; if not, the empty string.
  if (ended->RowCount() == 0) {
    auto current = co_await db.Query("select state from rollouts where id = $1 and owner = $2", id, instance);
    if (!current) co_return current.error();
    co_return std::string(current->RowCount() == 0 ? "" : (*current)[0].Text("state"));
  }
  co_return std::string((*ended)[0].Text("state"));
}

asio::awaitable<util::Result<bool>> SetRolloutServerState(pg::Queryable& db, std::int64_t id,
                                                          const std::string& instance, const std::string& machine_id,
                                                          std::string_view state, const std::string& error) {
  // The new state decides the times: any state but running and waiting counts as an end, which
  // sets finished_at and keeps started_at.
  std::string_view times = "finished_at = now()";
  if (state == "running") times = "started_at = now(), finished_at = null";
  if (state == "waiting") times = "started_at = null, finished_at = null";
  // The owner condition voids a late write from an instance that has lost the rollout, and false
  // reports it. The error text is replaced on every call, so an empty one clears an earlier error.
  auto set = co_await db.Query("update rollout_servers set state = $3, error = $4, " + std::string(times) +
                                   " where rollout_id = $1 and server_id = $2 and "
                                   "exists (select 1 from rollouts where id = $1 and owner = $5)",
                               id, machine_id, state, error, instance);
  if (!set) co_return set.error();
  co_return set->AffectedRows() == 1;
}

asio::awaitable<util::Result<bool>> MarkOfflineInWindow(pg::Queryable& db, std::int64_t id, const std::string& instance,
                                                        const std::string& machine_id) {
  // The first mark keeps its time: marking again returns true but does not move it. False means
  // that the server no longer waits or the rollout has another owner.
  auto marked = co_await db.Query(kMarkOfflineInWindow, id, machine_id, instance);
  if (!marked) co_return marked.error();
  co_return marked->RowCount() == 1;
}

asio::awaitable<util::Result<std::optional<bool>>> PassMissedWindow(pg::Queryable& db, std::int64_t id,
                                                                    const std::string& instance,
                                                                    const std::string& machine_id, std::int64_t wave) {
  // The first missed window moves the server one wave on, but not past the last: of 3 waves, wave
  // 1 becomes 2 and wave 2 stays. The second miss skips it with the given error. The case
  // expressions see windows_missed as it was before this update, while the returned waits sees the
  // new state and wave.
  auto passed = co_await db.Query(kPassMissedWindow, id, machine_id, instance, kOfflineThroughWindows, wave);
  if (!passed) co_return passed.error();
  // Nullopt says that nothing was changed, because the server no longer waits or the owner
  // differs. False says that the server has left this wave, moved on or skipped; true that it
  // still waits in it.
  if (passed->RowCount() == 0) co_return std::optional<bool>();
  auto waits = (*passed)[0].Get<bool>("waits");
  if (!waits) co_return waits.error();
  co_return std::optional<bool>(*waits);
}

// Releasing a rollout that another instance has taken over succeeds without effect, so the new
// owner's claim stays. The state is kept, so a waiting or running rollout can be claimed again at
// once.
asio::awaitable<util::Status> ReleaseRollout(pg::Queryable& db, std::int64_t id, const std::string& instance) {
  auto released = co_await db.Query("update rollouts set owner = null where id = $1 and owner = $2", id, instance);
  if (!released) co_return released.error();
  co_return util::Status();
}

asio::awaitable<util::Result<std::optional<Rollout>>> GetRolloutSlice(pg::Pool& pool, std::int64_t id,
                                                                      const RolloutServerSlice& slice) {
  co_return co_await InTransaction(
      pool, [&](pg::Queryable& tx) -> asio::awaitable<util::Result<std::optional<Rollout>>> {
        // Must come before any other query of the transaction, or PostgreSQL refuses it. Both
        // selects then read one snapshot, so the counts and the listed servers agree even while a
        // wave is running.
        if (auto snapshot = co_await tx.Query("set transaction isolation level repeatable read, read only");
            !snapshot) {
          co_return snapshot.error();
        }
        auto result =
            co_await tx.Query("select " + std::string(kRolloutColumns) + " from rollouts r where r.id = $1", id);
        if (!result) co_return result.error();
        auto rollouts = MapRows<Rollout>(*result, ReadRollout);
        if (!rollouts) co_return rollouts.error();
        if (rollouts->empty()) co_return std::optional<Rollout>();
        // A null state selects all servers; the cast tells PostgreSQL the type of the parameter.
        // Positions are distinct within a rollout, so the order is fixed and pages do not overlap
        // while the waves stay the same: offset 20 with limit 10 gives the 21st to the 30th match.
        // The counts still cover the whole rollout, whatever the filter.
        auto servers = co_await tx.Query("select " + std::string(kRolloutServerColumns) +
                                             " from rollout_servers where rollout_id = $1 and "
                                             "($2::text is null or state = $2) order by wave, position "
                                             "offset $3 limit $4",
                                         id, slice.state, slice.offset, slice.limit);
        if (!servers) co_return servers.error();
        auto listed = MapRows<RolloutServer>(*servers, ReadRolloutServer);
        if (!listed) co_return listed.error();
        rollouts->front().servers = std::move(*listed);
        co_return std::optional<Rollout>(std::move(rollouts->front()));
      });
}

}  // namespace orlane::database
