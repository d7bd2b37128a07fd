#include "database/instance_lock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "logging/log.h"

namespace orlane::database {

namespace {

// How long to wait before taking a lost lock again while the database cannot be reached.
constexpr std::chrono::seconds kRetakePause(1);

std::string LockName(const std::string& instance) { return "instance " + instance; }

}  // namespace

InstanceLock::InstanceLock(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)) {}

asio::awaitable<util::Result<std::shared_ptr<InstanceLock>>> InstanceLock::Take(std::shared_ptr<pg::Pool> pool) {
  std::string name = LockName(pool->Instance());
  auto lock = co_await JobLock::TryLock(*pool, std::move(name));
  if (!lock) co_return lock.error();
  if (!*lock) co_return util::Error("the lock of instance " + pool->Instance() + " is held elsewhere");
  std::shared_ptr<InstanceLock> held(new InstanceLock(pool->Executor()));
  asio::co_spawn(held->strand_, Keep(held, pool, std::move(**lock)),
                 asio::bind_cancellation_slot(held->stop_.slot(), asio::detached));
  co_return held;
}

void InstanceLock::Release() {
  asio::post(strand_, [self = shared_from_this()] { self->stop_.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> InstanceLock::Keep(std::shared_ptr<InstanceLock> self, std::shared_ptr<pg::Pool> pool,
                                         JobLock lock) {
  (void)self;  // keeps the signal that stops this coroutine alive while it runs
  auto executor = co_await asio::this_coro::executor;
  // Once stopped, every further co_await but the checks of this state throws.
  auto state = co_await asio::this_coro::cancellation_state;
  auto stopped = [&state] { return state.cancelled() != asio::cancellation_type::none; };
  const std::string instance = pool->Instance();
  while (!stopped()) {
    util::Error lost = co_await lock.WaitUntilLost();
    if (stopped()) break;
    logging::Warn("Instance lost its lock", {{"instance", instance}, {"error", lost}});
    for (;;) {
      auto retaken = co_await lock.Retake(*pool);
      if (stopped()) break;
      if (retaken && *retaken) {
        logging::Info("Instance took its lock again", {{"instance", instance}});
        break;
      }
      if (retaken) {
        // Another session holds the lock of this random id: nothing of ours can make it go.
        logging::Error("Instance lock is held elsewhere", {{"instance", instance}});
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

std::string InstanceIsRunning(std::string_view instance) {
  return JobLockIsHeld("'instance ' || " + std::string(instance));
}

}  // namespace orlane::database
