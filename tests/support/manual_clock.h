#pragma once
// A clock that moves only when the test says so. For single-threaded tests: Advance and the
// waiting coroutines must run on the same thread.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "background/clock.h"

namespace orlane::test {

class ManualClock : public background::Clock {
 public:
  explicit ManualClock(background::WallTime start) : now_(start) {}

  background::WallTime Now() const override { return now_; }

  boost::asio::awaitable<void> WaitUntil(background::WallTime when) override {
    namespace asio = boost::asio;
    if (now_ >= when) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    waiters_.insert(&timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    waiters_.erase(&timer);
  }

  // Moves time forward and wakes every waiter; those whose time has not come wait again.
  void Advance(background::WallTime::duration by) {
    now_ += by;
    for (auto* timer : waiters_) timer->cancel();
  }

 private:
  background::WallTime now_;
  std::set<boost::asio::steady_timer*> waiters_;
};

}  // namespace orlane::test
