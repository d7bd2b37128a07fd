#pragma once
// The runner of rollouts (database/rollouts.h). Every instance runs one: every poll interval it
// takes up each waiting or running rollout that no running instance owns (a new one, one resumed
// after a pause, or one whose instance stopped) and drives it on a task of its own:
//
//  - a waiting rollout whose next wave is due starts that wave (running);
//  - the wave's waiting servers are read in one statement and updated `concurrency` at a time,
//    each as the operators' update of every package (fleet::UpdatePackages, which claims the
//    server's package status): a server offline at its turn is skipped, one whose update failed
//    or that is offline afterwards failed, the others done;
//  - a server of a group with a maintenance window (database/windows.h) starts only inside one
//    of its windows: until the next one opens the wave waits (the task sleeps until then, or
//    `window_recheck` at most, for changed windows). One
//    offline in its window waits in it (looked at again every `offline_recheck`); one that stayed
//    offline through the whole window is taken in its next window, in the next wave, and is
//    skipped after a second window it missed (database::PassMissedWindow), so that it holds
//    neither its wave nor the rollout for longer than that;
//  - a server with a transaction of its own stays waiting and is started again at the next look
//    (`offline_recheck`);
//  - once none of the wave is left: stopped, done or waiting for the next wave (EndRolloutWave).
//
// A read or write of the rollout that fails (the database is away) is tried again after a poll
// interval: the task drives the rollout on once the database is back.
// A pause or a cancellation is seen before each server starts; the servers already running end
// their update. The task gives the rollout up when it ends, pauses or is cancelled, so that any
// instance takes it up again once it is resumed. Taking up a rollout that a stopped instance
// owned starts the updates it left running again, after the package statuses that instance left
// behind are reset. Its writes (a wave's start and end, a server's state) change the rollout only
// while this instance owns it: once another instance took it over, the task stops.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "background/clock.h"
#include "database/rollouts.h"
#include "util/result.h"

namespace orlane::database::pg {
class Pool;
}

namespace orlane::background {

struct RolloutRunner {
  std::shared_ptr<database::pg::Pool> pool;
  std::shared_ptr<Clock> clock;
  std::chrono::milliseconds poll_interval{1000};
  std::size_t concurrency = 16;  // servers of a wave updated at once

  // Polls for rollouts to take up for as long as the executor runs.
  boost::asio::awaitable<void> Run() const;
  // Takes up every rollout there is to take now, each driven on a task of its own (not awaited,
  // with a copy of the runner); how many it took.
  boost::asio::awaitable<std::size_t> TakeUp() const;
  // Drives one rollout this instance owns until it ends, pauses or is cancelled, then gives it up.
  boost::asio::awaitable<void> Drive(std::int64_t id) const;

  // How often a server offline inside its maintenance window, or busy with another transaction,
  // is looked at again (each look reads the wave's waiting servers).
  std::chrono::milliseconds offline_recheck{30000};
  // How long a server outside its windows waits at most before its windows are read again (a
  // window changed or removed, the server's groups changed): the next opening, or this.
  std::chrono::milliseconds window_recheck{300000};

 private:
  // What a pass over a wave's waiting servers leaves.
  struct WaveOutlook {
    std::optional<WallTime> look_again_at;  // the earliest time a server left waiting may start
    bool taken_over = false;                // another instance owns the rollout now
  };
  // The outlook that the workers of one pass fill in, from their strands.
  class SharedOutlook {
   public:
    void LookAgainAt(WallTime when);
    void TakenOver();
    // The rollout is not running any more: no further server starts in this pass.
    void Stop();
    bool Stopped() const;
    WaveOutlook Outlook() const;

   private:
    mutable std::mutex mutex_;
    WaveOutlook outlook_;
    bool stopped_ = false;
  };

  // The pause after a failed read or write of the rollout (the database is away): a poll interval.
  boost::asio::awaitable<void> AfterFailure() const;
  // Waits until `until`, or less when the rollout stops running meanwhile (looked at every poll
  // interval).
  boost::asio::awaitable<void> WaitWhileRunning(std::int64_t id, WallTime until) const;
  // One pass over the wave's waiting servers: each starts, is passed on or skipped, or stays
  // waiting (the outlook says until when).
  boost::asio::awaitable<WaveOutlook> RunWave(std::int64_t id, std::int64_t wave) const;
  // Decides about one waiting server from what the pass read (its window, whether it was online)
  // and updates it when it may start. False when another instance took the rollout over.
  boost::asio::awaitable<bool> TakeTurn(std::int64_t id, std::int64_t wave,
                                        const database::WaitingRolloutServer& waiting, SharedOutlook& outlook) const;
  boost::asio::awaitable<bool> UpdateServer(std::int64_t id, const database::WaitingRolloutServer& waiting,
                                            SharedOutlook& outlook) const;
};

// The runner's Run() on a copy of it that the coroutine owns, for spawning.
boost::asio::awaitable<void> RunRollouts(RolloutRunner runner);

// ROLLOUT_CONCURRENCY: servers of a rollout's wave updated at once (default 16). Fails with
// "invalid ROLLOUT_CONCURRENCY: <value>" for anything but a positive number.
util::Result<std::size_t> RolloutConcurrencyFromEnvironment();

}  // namespace orlane::background
