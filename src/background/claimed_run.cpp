#include "background/claimed_run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>

#include "database/job_claims.h"
#include "logging/log.h"

namespace orlane::background {

namespace asio = boost::asio;

namespace {

// How long to wait before taking a lost lock again while the database cannot be reached.
constexpr std::chrono::seconds kRetakePause(1);

// Holds the job's lock while its run works; ends only when cancelled (by throwing
// operation_aborted from its current wait). A session that ends takes the lock with it, and
// another instance could then start the job beside the run: the lock is taken again at once on a
// new session (every second while the database cannot be reached). Should another instance have
// taken it meanwhile, that is logged and the run goes on without it.
asio::awaitable<void> KeepLock(std::shared_ptr<database::pg::Pool> pool, database::JobLock& held,
                               const std::string& job) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    util::Error lost = co_await held.WaitUntilLost();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    logging::Warn("Scheduled job lost its lock", {{"job", job}, {"error", lost}});
    for (;;) {
      auto retaken = co_await held.Retake(*pool);
      if (retaken && *retaken) {
        logging::Info("Scheduled job took its lock again", {{"job", job}});
        break;
      }
      if (retaken) {
        logging::Error("Scheduled job runs beside another instance's run", {{"job", job}});
        asio::steady_timer untilTheRunEnds(executor, asio::steady_timer::time_point::max());
        co_await untilTheRunEnds.async_wait(asio::use_awaitable);
        co_return;
      }
      asio::steady_timer pause(executor, kRetakePause);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

// Runs `run` while KeepLock holds the lock; once the run ends, however it ends, the watch is
// cancelled and waited for. The run's exception is passed on.
asio::awaitable<void> RunHoldingLock(std::shared_ptr<database::pg::Pool> pool, database::JobLock& held,
                                     const std::string& job, std::function<asio::awaitable<void>()> run) {
  auto executor = co_await asio::this_coro::executor;
  auto running = asio::co_spawn(executor, run(), asio::deferred);
  auto keeping = asio::co_spawn(executor, KeepLock(std::move(pool), held, job), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(running), std::move(keeping));
  auto [order, runFailure, keepEnd] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (runFailure) std::rethrow_exception(runFailure);
}

}  // namespace

asio::awaitable<bool> RunClaimed(std::shared_ptr<database::pg::Pool> pool, std::string job, Period period,
                                 std::function<asio::awaitable<void>()> run, ClaimKind kind) {
  auto lock = co_await database::JobLock::TryLock(*pool, job);
  if (!lock) {
    logging::Error("Failed to claim scheduled job", {{"job", job}, {"error", lock.error()}});
    co_return false;
  }
  if (!*lock) {
    logging::Debug("Scheduled job runs elsewhere", {{"job", job}, {"period", period}});
    co_return false;
  }
  database::JobLock& held = **lock;
  util::Result<bool> claimed = true;
  if (kind == ClaimKind::kScheduled) {
    claimed = co_await held.ClaimPeriod(period);
  } else if (util::Status recorded = co_await held.RecordPeriod(period); !recorded) {
    claimed = recorded.error();
  }
  if (!claimed) {
    logging::Error("Failed to claim scheduled job", {{"job", job}, {"error", claimed.error()}});
  } else if (!*claimed) {
    logging::Debug("Scheduled job runs elsewhere", {{"job", job}, {"period", period}});
  }
  if (!claimed || !*claimed) {
    co_await held.Unlock();
    co_return false;
  }
  if (kind == ClaimKind::kScheduled) {
    logging::Info("Running scheduled job", {{"job", job}, {"period", period}});
  } else {
    logging::Debug("Running job at start", {{"job", job}, {"period", period}});
  }
  std::exception_ptr failure;
  try {
    co_await RunHoldingLock(pool, held, job, std::move(run));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await held.Unlock();
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

}  // namespace orlane::background
