#include "background/claimed_run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// How long to wait before taking a lost lock again while the database cannot be reached.
constexpr std::chrono::seconds kRetakePause(1);

// Holds the job's lock while its run works, until cancelled. A session that ends takes the lock
// with it, and another instance could then start the job beside the run: the lock is taken
// again at once on a new session (every second while the database cannot be reached). Should
// another instance have taken it meanwhile, that is logged and the run goes on without it. Once
// cancelled, the next wait for anything throws operation_aborted, which ends it.
asio::awaitable<void> KeepLock(std::shared_ptr<database::pg::Pool> pool, database::JobLock& held,
                               const std::string& job) {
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
        asio::steady_timer untilTheRunEnds(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await untilTheRunEnds.async_wait(kUseTuple);
        co_return;
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, kRetakePause);
      co_await pause.async_wait(kUseTuple);
    }
  }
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
    using namespace asio::experimental::awaitable_operators;
    // KeepLock ends only when cancelled, that is once the run has ended.
    auto working = run();
    auto keeping = KeepLock(pool, held, job);
    auto both = std::move(working) || std::move(keeping);
    co_await std::move(both);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await held.Unlock();
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

}  // namespace orlane::background
