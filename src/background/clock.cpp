/*
 * Reads the system clock and waits on it with a timer local to the coroutine.
 */
#include "background/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orlane::background {

WallTime SystemClock::Now() const { return std::chrono::system_clock::now(); }

boost::asio::awaitable<void> SystemClock::WaitUntil(WallTime when) {
  namespace asio = boost::asio;
  asio::system_timer timer(co_await asio::this_coro::executor, when);
  // as_tuple returns the error code as a value, so a cancelled wait completes here without
  // throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace orlane::background
