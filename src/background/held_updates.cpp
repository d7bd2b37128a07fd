/*
 * Picks the held updates that are due and runs them through a small pool of coroutines. Run reads
 * the whole list once, releases or filters the entries, and shares the rest among the workers
 * through a common index. RunHeldUpdate then takes each entry out of the database before updating,
 * and puts it back when the update could not be started, so an entry must be taken before any work
 * on its server.
 */
#include "background/held_updates.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <vector>

#include "background/metrics.h"
#include "background/packages.h"
#include "database/held_updates.h"
#include "database/pg/pool.h"
#include "database/servers.h"
#include "logging/log.h"
#include "util/wait_group.h"

namespace orlane::background {

namespace asio = boost::asio;

namespace {

// A failure is logged and goes no further, so the caller carries on as if the entry had been held.
asio::awaitable<void> Hold(database::pg::Pool& pool, const std::string& machine_id) {
  if (util::Status held = co_await database::HoldUpdate(pool, machine_id); !held) {
    logging::Error("Failed to hold automatic update", {{"server", machine_id}, {"error", held.error()}});
  }
}

asio::awaitable<void> Release(database::pg::Pool& pool, const std::string& machine_id) {
  if (util::Status released = co_await database::ReleaseHeldUpdate(pool, machine_id); !released) {
    logging::Error("Failed to release held automatic update", {{"server", machine_id}, {"error", released.error()}});
  }
}

// Runs the held update of one server if its window is still open and no one else took it.
asio::awaitable<void> RunHeldUpdate(HeldUpdatesJob job, database::HeldUpdate held) {
  // Asks the clock again, since the updates ahead in the queue may have taken longer than the
  // window stayed open.
  if (!database::MayUpdateAt(held.windows, job.clock->Now())) co_return;
  auto taken = co_await database::TakeHeldUpdate(*job.pool, held.machine_id);
  if (!taken) {
    logging::Error("Failed to take held automatic update", {{"server", held.machine_id}, {"error", taken.error()}});
    co_return;
  }
  if (!*taken) co_return;
  auto server = co_await database::GetServer(*job.pool, held.machine_id);
  if (!server || !*server) {
    if (!server) logging::Error("Failed to fetch server", {{"server", held.machine_id}, {"error", server.error()}});
    // The entry is already taken; without holding it again, a failed read would cost the server
    // its update.
    co_await Hold(*job.pool, held.machine_id);
    co_return;
  }
  logging::Info("Running automatic update held for the maintenance window", {{"server", (*server)->Hostname}});
  // Another transaction on the server: held again, for the next look.
  if (!co_await UpdateAutomatically(*job.pool, *job.notifier, **server, true))
    co_await Hold(*job.pool, held.machine_id);
}

}  // namespace

asio::awaitable<void> HeldUpdatesJob::Run() const {
  auto held = co_await database::ListHeldUpdates(*pool);
  if (!held) {
    logging::Error("Failed to read held automatic updates", {{"error", held.error()}});
    CountJobFailure(kJobHeldUpdates);
    co_return;
  }
  const WallTime now = clock->Now();
  auto due = std::make_shared<std::vector<database::HeldUpdate>>();
  for (const database::HeldUpdate& update : *held) {
    if (!update.auto_update) {
      co_await Release(*pool, update.machine_id);
    } else if (update.is_online && database::MayUpdateAt(update.windows, now)) {
      due->push_back(update);
    }
  }
  if (due->empty()) co_return;
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  // At least one worker and no more than there are entries: a concurrency of 8 with 3 due gives 3,
  // and a concurrency of 0 gives 1.
  const std::size_t workers = std::max<std::size_t>(1, std::min(concurrency, due->size()));
  util::WaitGroup ended(pool->Executor(), static_cast<int>(workers));
  for (std::size_t i = 0; i < workers; ++i) {
    // The lambda captures nothing, because it is gone before its coroutine ends; the parameters
    // live in the coroutine's frame.
    auto work = [](HeldUpdatesJob job, std::shared_ptr<const std::vector<database::HeldUpdate>> due,
                   std::shared_ptr<std::atomic<std::size_t>> next) -> asio::awaitable<void> {
      // The atomic increment hands each index to one worker, so a slow server delays only the
      // worker that has it.
      for (std::size_t at = (*next)++; at < due->size(); at = (*next)++) co_await RunHeldUpdate(job, (*due)[at]);
    };
    // The handler also runs when a worker throws, so Wait does not hang on it.
    asio::co_spawn(asio::make_strand(pool->Executor()), work(*this, due, next),
                   [ended](const std::exception_ptr&) mutable { ended.Done(); });
  }
  co_await ended.Wait();
}

}  // namespace orlane::background
