#include "database/kept_lock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>

namespace orlane::database {

namespace {

// How long to wait before taking a lost lock again while the database cannot be reached.
constexpr std::chrono::seconds kRetakePause(1);

}  // namespace

KeptLock::KeptLock(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)), ended_(strand_) {}

std::shared_ptr<KeptLock> KeptLock::Keep(std::shared_ptr<pg::Pool> pool, JobLock lock, KeptLockLog log) {
  std::shared_ptr<KeptLock> kept(new KeptLock(pool->Executor()));
  auto keeping = KeepHeld(kept, std::move(pool), std::move(lock), std::move(log));
  asio::co_spawn(
      kept->strand_, std::move(keeping),
      asio::bind_cancellation_slot(kept->stop_.slot(), [kept](std::exception_ptr) { kept->ended_.close(); }));
  return kept;
}

void KeptLock::Release() {
  asio::post(strand_, [self = shared_from_this()] { self->stop_.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> KeptLock::Released() { co_await ended_.async_receive(asio::as_tuple(asio::use_awaitable)); }

asio::awaitable<void> KeptLock::KeepHeld(std::shared_ptr<KeptLock> self, std::shared_ptr<pg::Pool> pool, JobLock lock,
                                         KeptLockLog log) {
  (void)self;  // keeps the signal that stops this coroutine alive while it runs
  // Once stopped, waits end with an error instead of throwing, and the lock is given up below.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  auto stopped = [&state] { return state.cancelled() != asio::cancellation_type::none; };
  auto executor = co_await asio::this_coro::executor;
  while (!stopped()) {
    util::Error lost = co_await lock.WaitUntilLost();
    if (stopped()) break;
    logging::Warn(log.lost, {log.attribute, {"error", lost}});
    for (;;) {
      auto retaken = co_await lock.Retake(*pool);
      if (stopped()) break;
      if (retaken && *retaken) {
        logging::Info(log.retaken, {log.attribute});
        break;
      }
      if (retaken) {
        logging::Error(log.taken_elsewhere, {log.attribute});
        co_return;
      }
      asio::steady_timer pause(executor, kRetakePause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopped()) break;
    }
  }
  // Given up at once rather than when the server notices the closed connection.
  co_await asio::this_coro::reset_cancellation_state();
  co_await lock.Unlock();
}

}  // namespace orlane::database
