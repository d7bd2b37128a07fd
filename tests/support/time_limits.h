#pragma once
// Time limits of the tests' waits, stretched by ORLANE_TEST_TIME_FACTOR (a number >= 1, set for the
// tests of the sanitizer builds, which run several times slower) so that a slow build keeps
// checking the same thing instead of failing on a wait tuned for the normal build; and waits for a
// condition within such a limit.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace orlane::test {

// `limit` times ORLANE_TEST_TIME_FACTOR (1 when unset or not a number >= 1).
inline std::chrono::milliseconds TimeLimit(std::chrono::milliseconds limit) {
  static const double factor = [] {
    const char* value = std::getenv("ORLANE_TEST_TIME_FACTOR");
    double parsed = value == nullptr ? 1 : std::atof(value);
    return parsed >= 1 ? parsed : 1;
  }();
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(limit.count()) * factor));
}

// Asks `done` every `every` until it holds (true) or TimeLimit(limit) has passed (false). For
// work on other threads or in other processes.
template <class Condition>
bool WaitUntil(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + TimeLimit(limit);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

// WaitUntil inside a coroutine: between the questions the coroutine's executor runs other work.
template <class Condition>
boost::asio::awaitable<bool> AsyncWaitUntil(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                                            std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + TimeLimit(limit);
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (done()) co_return true;
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    pause.expires_after(every);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace orlane::test
