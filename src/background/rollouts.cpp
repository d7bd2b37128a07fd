/*
 * Takes over rollouts that no running instance owns and carries each through its waves on a task
 * of its own. Run polls through TakeUp, which spawns one Drive per rollout. Drive keeps no state
 * between rounds: it reads the progress from the database, takes one step and reads again, so a
 * pause, a takeover or a failed statement is handled at the next read. RunWave shares a wave's
 * servers out to workers that go through TakeTurn and UpdateServer, and the workers report back
 * through one SharedOutlook. A false result from those two means that the rollout now belongs to
 * another instance.
 */
#include "background/rollouts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <vector>

#include "database/pg/pool.h"
#include "database/rollouts.h"
#include "database/servers.h"
#include "database/windows.h"
#include "fleet/packages.h"
#include "logging/log.h"
#include "util/env.h"
#include "util/wait_group.h"

namespace orlane::background {

namespace asio = boost::asio;

namespace {

// The rollout's state now; "" when it cannot be read (the caller stops starting servers).
asio::awaitable<std::string> StateOf(database::pg::Pool& pool, std::int64_t id) {
  // A row that is gone gives "" just as a failed read does. The callers compare with "running"
  // only, so both count as not running.
  auto state = co_await pool.Query("select state from rollouts where id = $1", id);
  if (!state || state->RowCount() == 0) co_return std::string();
  co_return std::string((*state)[0].Text("state"));
}

// Drive is a member coroutine and holds only a pointer to its runner. Taking the runner by value
// puts a copy in this coroutine's frame, which lives until Drive has ended; spawning Drive on a
// temporary would leave that pointer dangling.
asio::awaitable<void> DriveOwned(RolloutRunner runner, std::int64_t id) { co_await runner.Drive(id); }

}  // namespace

asio::awaitable<void> RunRollouts(RolloutRunner runner) { co_await runner.Run(); }

util::Result<std::size_t> RolloutConcurrencyFromEnvironment() {
  auto n = util::GetEnvPositive("ROLLOUT_CONCURRENCY", 16);
  if (!n) return n.error();
  // The number is positive here, so the cast to an unsigned type cannot wrap.
  return static_cast<std::size_t>(*n);
}

asio::awaitable<void> RolloutRunner::Run() const {
  for (;;) {
    // TakeUp does not wait for the rollouts it spawns, so a long rollout does not hold up the
    // polling. The interval counts from the end of TakeUp, not from its start.
    co_await TakeUp();
    co_await clock->WaitUntil(clock->Now() + poll_interval);
  }
}

asio::awaitable<std::size_t> RolloutRunner::TakeUp() const {
  std::size_t taken = 0;
  for (;;) {
    // Each call takes at most one rollout, and the loop goes on until a call finds none. A failure
    // ends this round, and Run tries again after the poll interval.
    auto id = co_await database::TakeOverRollout(*pool, pool->Instance());
    if (!id) {
      logging::Error("Failed to take up rollouts", {{"error", id.error()}});
      co_return taken;
    }
    if (!*id) co_return taken;
    // Done once per round, with the first rollout taken, and before any Drive of this round is
    // spawned: an update started earlier could still meet a status left behind.
    if (taken == 0) {
      // Package statuses that a stopped instance left behind would refuse its servers' updates.
      auto reset = co_await database::ResetPackageStatuses(*pool);
      if (!reset) logging::Error("Failed to reset package statuses", {{"error", reset.error()}});
    }
    ++taken;
    logging::Info("Took up rollout", {{"rollout", **id}});
    asio::co_spawn(asio::make_strand(pool->Executor()), DriveOwned(*this, **id), asio::detached);
  }
}

asio::awaitable<void> RolloutRunner::Drive(std::int64_t id) const {
  for (;;) {
    // Read afresh in every round. Each `continue` below comes back here, so no step acts on a
    // progress that an earlier step or another instance has changed.
    auto progress = co_await database::GetRolloutProgress(*pool, id);
    if (!progress) {
      logging::Error("Failed to read rollout", {{"rollout", id}, {"error", progress.error()}});
      co_await AfterFailure();
      continue;
    }
    if (progress->state != "waiting" && progress->state != "running") break;
    // Checked before any step: without it this task would go on beside the new owner's.
    if (progress->owner != pool->Instance()) {
      logging::Info("Rollout taken over by another instance", {{"rollout", id}});
      break;
    }
    // A waiting rollout without a next_wave_at is not held back here and goes on at once.
    if (progress->state == "waiting" && progress->next_wave_at && *progress->next_wave_at > clock->Now()) {
      // Looked at again every poll interval meanwhile, for a pause or a cancellation.
      co_await clock->WaitUntil(std::min<WallTime>(*progress->next_wave_at, clock->Now() + poll_interval));
      continue;
    }
    if (!progress->wave) {
      // Nothing waits: the wave that ran last ends the rollout (one resumed after its last
      // server ended is running again for that).
      if (progress->state == "waiting") {
        // Waves are numbered from 0, so with 3 waves the last one is wave 2.
        auto started = co_await database::StartRolloutWave(*pool, id, progress->waves - 1, pool->Instance());
        if (!started) {
          logging::Error("Failed to start rollout wave", {{"rollout", id}, {"error", started.error()}});
          co_await AfterFailure();
          continue;
        }
        // Nothing was started, so the progress in hand no longer fits: read it again.
        if (!*started) continue;
      }
      auto ended = co_await database::EndRolloutWave(*pool, id, progress->waves - 1, clock->Now(), pool->Instance());
      if (!ended) {
        logging::Error("Failed to end rollout wave", {{"rollout", id}, {"error", ended.error()}});
        co_await AfterFailure();
        continue;
      }
      break;
    }
    // Example for the branch below: current_wave is 1, progress->wave is 2 and the state is
    // running. Wave 1 was never ended, so it is ended first and wave 2 has to wait its time. After
    // a regular end the state is waiting with a next_wave_at, and the branch is passed over.
    const std::int64_t wave = *progress->wave;
    // The wave started last ended while the rollout was paused or its owner stopped, and was not
    // ended (a wave that ended left a time for the next): its failures and its wait come first.
    if (wave > progress->current_wave && (progress->state == "running" || !progress->next_wave_at)) {
      if (progress->state == "waiting") {
        auto started = co_await database::StartRolloutWave(*pool, id, progress->current_wave, pool->Instance());
        if (!started) {
          logging::Error("Failed to start rollout wave", {{"rollout", id}, {"error", started.error()}});
          co_await AfterFailure();
          continue;
        }
        if (!*started) continue;
      }
      // The wait counts from this late end, not from when the wave's last server finished: with
      // wave_wait_seconds 600 and a clock at 12:00, the next wave is due at 12:10.
      const auto next = clock->Now() + std::chrono::seconds(progress->wave_wait_seconds);
      auto ended = co_await database::EndRolloutWave(*pool, id, progress->current_wave, next, pool->Instance());
      if (!ended) {
        logging::Error("Failed to end rollout wave", {{"rollout", id}, {"error", ended.error()}});
        co_await AfterFailure();
        continue;
      }
      logging::Info("Rollout wave ended", {{"rollout", id}, {"wave", progress->current_wave + 1}, {"state", *ended}});
      // The next round reads the state and the time just stored and waits for them. It also
      // notices there if the rollout has changed owner.
      continue;
    }
    // A rollout that is already running skips this and goes straight to the pass, as after a
    // takeover or a wait for servers that could not start yet.
    if (progress->state == "waiting") {
      auto started = co_await database::StartRolloutWave(*pool, id, wave, pool->Instance());
      if (!started) {
        logging::Error("Failed to start rollout wave", {{"rollout", id}, {"error", started.error()}});
        co_await AfterFailure();
        continue;
      }
      if (!*started) continue;
      logging::Info("Rollout wave started", {{"rollout", id}, {"wave", wave + 1}});
    }
    // Comes back only when every worker of the pass has ended, so none of its updates is still
    // running below.
    const WaveOutlook outlook = co_await RunWave(id, wave);
    if (outlook.taken_over) {
      logging::Info("Rollout taken over by another instance", {{"rollout", id}});
      break;
    }
    // The pass may have been cut short by a pause or a cancellation, and then the wave must not be
    // ended. The read at the top of the loop decides what follows.
    if (co_await StateOf(*pool, id) != "running") continue;
    if (outlook.look_again_at) {
      // Servers of the wave wait: for their window to open, to come online in it, or for
      // another transaction to end.
      co_await WaitWhileRunning(id, *outlook.look_again_at);
      continue;
    }
    // Reached when the rollout is still running and no server asked for another look. The time is
    // taken after the pass, so the wait between waves does not include the updates.
    const auto next = clock->Now() + std::chrono::seconds(progress->wave_wait_seconds);
    auto ended = co_await database::EndRolloutWave(*pool, id, wave, next, pool->Instance());
    if (!ended) {
      logging::Error("Failed to end rollout wave", {{"rollout", id}, {"error", ended.error()}});
      co_await AfterFailure();
      continue;
    }
    // An empty state means that the statement changed nothing because this instance is not the
    // owner any more.
    if (ended->empty()) {
      logging::Info("Rollout taken over by another instance", {{"rollout", id}});
      break;
    }
    logging::Info("Rollout wave ended", {{"rollout", id}, {"wave", wave + 1}, {"state", *ended}});
  }
  // Until it is given up no instance takes it up again (this one included) once it is resumed.
  for (;;) {
    // Repeated until it succeeds, since leaving after a failure would keep this instance as the
    // owner of a rollout that no task drives.
    util::Status released = co_await database::ReleaseRollout(*pool, id, pool->Instance());
    if (released) break;
    logging::Error("Failed to give up rollout", {{"rollout", id}, {"error", released.error()}});
    co_await AfterFailure();
  }
}

asio::awaitable<void> RolloutRunner::AfterFailure() const { co_await clock->WaitUntil(clock->Now() + poll_interval); }

void RolloutRunner::SharedOutlook::LookAgainAt(WallTime when) {
  const std::lock_guard lock(mutex_);
  // Keeps the earliest time asked for: 12:05 followed by 12:03 gives 12:03, and a later 12:10
  // changes nothing. Drive then wakes for the first server that may start.
  if (!outlook_.look_again_at || when < *outlook_.look_again_at) outlook_.look_again_at = when;
}

void RolloutRunner::SharedOutlook::TakenOver() {
  const std::lock_guard lock(mutex_);
  // Never set back; each pass has a SharedOutlook of its own.
  outlook_.taken_over = true;
}

void RolloutRunner::SharedOutlook::Stop() {
  const std::lock_guard lock(mutex_);
  // Kept out of WaveOutlook: it only tells the workers to end, and Drive reads the state for
  // itself.
  stopped_ = true;
}

bool RolloutRunner::SharedOutlook::Stopped() const {
  const std::lock_guard lock(mutex_);
  return stopped_;
}

RolloutRunner::WaveOutlook RolloutRunner::SharedOutlook::Outlook() const {
  const std::lock_guard lock(mutex_);
  return outlook_;
}

asio::awaitable<void> RolloutRunner::WaitWhileRunning(std::int64_t id, WallTime until) const {
  for (auto now = clock->Now(); now < until; now = clock->Now()) {
    // Sleeps in steps so that a pause is noticed early: with a poll interval of 1 s and 2.5 s to
    // go, the steps are 1 s, 1 s and 0.5 s.
    co_await clock->WaitUntil(std::min<WallTime>(until, now + poll_interval));
    if (co_await StateOf(*pool, id) != "running") co_return;
  }
}

asio::awaitable<RolloutRunner::WaveOutlook> RolloutRunner::RunWave(std::int64_t id, std::int64_t wave) const {
  auto listed = co_await database::WaitingServersOfWave(*pool, id, wave);
  if (!listed) {
    logging::Error("Failed to read rollout servers", {{"rollout", id}, {"error", listed.error()}});
    // Asking for another look keeps Drive from taking the unread wave for a finished one and
    // ending it.
    co_return WaveOutlook{.look_again_at = clock->Now() + poll_interval};
  }
  if (listed->empty()) co_return WaveOutlook{};
  auto servers = std::make_shared<const std::vector<database::WaitingRolloutServer>>(std::move(*listed));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto outlook = std::make_shared<SharedOutlook>();
  // No more workers than servers: concurrency 16 with 5 servers gives 5. A concurrency of 0 still
  // gives one worker, without which the wave would never move.
  const std::size_t workers = std::max<std::size_t>(1, std::min(concurrency, servers->size()));
  util::WaitGroup ended(pool->Executor(), static_cast<int>(workers));
  const RolloutRunner self = *this;
  for (std::size_t i = 0; i < workers; ++i) {
    // The lambda captures nothing on purpose. The closure is gone after its loop round while the
    // coroutine runs on, so everything it needs is passed by value and lives in the coroutine's
    // frame.
    auto work = [](RolloutRunner self, std::int64_t id, std::int64_t wave,
                   std::shared_ptr<const std::vector<database::WaitingRolloutServer>> servers,
                   std::shared_ptr<std::atomic<std::size_t>> next,
                   std::shared_ptr<SharedOutlook> outlook) -> asio::awaitable<void> {
      // The shared counter gives each index to one worker only, so no server is updated twice in a
      // pass. A slow server holds up its own worker while the others take the rest.
      for (std::size_t at = (*next)++; at < servers->size(); at = (*next)++) {
        // Another instance took the rollout over: its servers are that instance's.
        if (!co_await self.TakeTurn(id, wave, (*servers)[at], *outlook)) {
          outlook->TakenOver();
          co_return;
        }
        if (outlook->Stopped()) co_return;
      }
    };
    // The handler also runs when a worker ends with an exception, so Wait does not hang for it.
    asio::co_spawn(asio::make_strand(pool->Executor()), work(self, id, wave, servers, next, outlook),
                   [ended](const std::exception_ptr&) mutable { ended.Done(); });
  }
  co_await ended.Wait();
  co_return outlook->Outlook();
}

asio::awaitable<bool> RolloutRunner::TakeTurn(std::int64_t id, std::int64_t wave,
                                              const database::WaitingRolloutServer& waiting,
                                              SharedOutlook& outlook) const {
  const WallTime now = clock->Now();
  // Without windows there is nothing to wait for. UpdateServer reads the row again and skips a
  // server that is offline or removed.
  if (waiting.windows.empty() || !waiting.present) co_return co_await UpdateServer(id, waiting, outlook);
  // Outside its windows the server asks for a look at the next opening or after window_recheck,
  // whichever is earlier. With the default of 5 minutes at 12:00, an opening at 12:03 gives 12:03
  // and one at 22:00 gives 12:05.
  if (!database::MayUpdateAt(waiting.windows, now)) {
    if (waiting.offline_in_window_at) {
      // Offline through the window it was due in, which has closed since.
      auto passed = co_await database::PassMissedWindow(*pool, id, pool->Instance(), waiting.machine_id, wave);
      // After a failed write the server still asks for another look below, where the missed window
      // is tried again.
      if (!passed) {
        logging::Error("Failed to store rollout progress",
                       {{"rollout", id}, {"server", waiting.machine_id}, {"error", passed.error()}});
      } else if (!*passed) {
        co_return false;
      } else {
        logging::Info("Rollout server was offline through its maintenance window",
                      {{"rollout", id}, {"server", waiting.machine_id}});
        // False means that the server does not hold this wave any longer, so no further look is
        // asked for.
        if (!**passed) co_return true;
      }
    }
    // A window changed or removed meanwhile counts from the next look on.
    outlook.LookAgainAt(
        std::min(database::NextOpening(waiting.windows, now).value_or(now + window_recheck), now + window_recheck));
    co_return true;
  }
  if (!waiting.is_online) {
    // Marked only once per missed window; later looks find the mark and just wait. The mark is
    // what tells, after the window has closed, that the server was offline in it.
    if (!waiting.offline_in_window_at) {
      auto marked = co_await database::MarkOfflineInWindow(*pool, id, pool->Instance(), waiting.machine_id);
      if (!marked) {
        logging::Error("Failed to store rollout progress",
                       {{"rollout", id}, {"server", waiting.machine_id}, {"error", marked.error()}});
      } else if (!*marked) {
        co_return false;
      }
    }
    outlook.LookAgainAt(now + offline_recheck);
    co_return true;
  }
  co_return co_await UpdateServer(id, waiting, outlook);
}

asio::awaitable<bool> RolloutRunner::UpdateServer(std::int64_t id, const database::WaitingRolloutServer& waiting,
                                                  SharedOutlook& outlook) const {
  const std::string& machine_id = waiting.machine_id;
  // Stores the server's state; false only when this instance does not own the rollout any more. A
  // failed write is logged and gives true, as it proves no takeover. The lambda captures by
  // reference, so each call must be awaited at once, as all of them are here.
  auto set = [&](std::string_view state, const std::string& error) -> asio::awaitable<bool> {
    auto stored = co_await database::SetRolloutServerState(*pool, id, pool->Instance(), machine_id, state, error);
    if (!stored) {
      logging::Error("Failed to store rollout progress",
                     {{"rollout", id}, {"server", machine_id}, {"error", stored.error()}});
      co_return true;
    }
    co_return *stored;
  };
  // A pause or a cancellation holds back every server not yet started.
  if (co_await StateOf(*pool, id) != "running") {
    outlook.Stop();
    co_return true;
  }
  // The list was read at the start of the pass, and with many servers this turn may come much
  // later, so the row is read again.
  auto server = co_await database::GetServer(*pool, machine_id);
  if (!server) co_return co_await set("failed", server.error().Message());
  if (!*server) co_return co_await set("skipped", "the server was removed");
  if (!(*server)->IsOnline) {
    if (waiting.windows.empty()) co_return co_await set("skipped", "offline");
    // Went offline since the wave's servers were read: looked at again with the others.
    outlook.LookAgainAt(clock->Now() + poll_interval);
    co_return true;
  }
  // Stored before the update begins, so that an instance taking over can tell which updates were
  // left running. If the rollout was lost, the update does not start.
  if (!co_await set("running", "")) co_return false;
  util::Status updated = co_await fleet::UpdatePackages(*pool, **server);
  if (!updated && fleet::IsTransactionRunning(updated.error())) {
    // Another update holds the server: it waits, and is started again at the next look.
    logging::Info("Rollout server busy, started again later", {{"rollout", id}, {"server", (*server)->Hostname}});
    outlook.LookAgainAt(clock->Now() + offline_recheck);
    // Back to waiting, because a pass lists only waiting servers and would not find one left as
    // running.
    co_return co_await set("waiting", "");
  }
  if (!updated) {
    logging::Warn("Rollout update failed",
                  {{"rollout", id}, {"server", (*server)->Hostname}, {"error", updated.error()}});
    co_return co_await set("failed", updated.error().Message());
  }
  // An update without an error is not enough: the server must also be online afterwards. The row
  // in hand was read before the update, so it cannot tell.
  auto after = co_await database::GetServer(*pool, machine_id);
  if (!after || !*after || !(*after)->IsOnline) {
    co_return co_await set("failed", "offline after the update");
  }
  co_return co_await set("done", "");
}

}  // namespace orlane::background
