#pragma once
// Lets one task wait until a known number of other tasks have ended.
//
//   util::WaitGroup done(executor, 1);
//   co_spawn(executor, [done]() -> awaitable<void> { ...; done.Done(); }, detached);
//   co_await done.Wait();
//
// Copies share the same count. Done() and Wait() are safe from any thread; Wait() may be
// called by several tasks and after the count reached zero (it then returns at once).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <memory>

namespace orlane::util {

namespace asio = boost::asio;

class WaitGroup {
 public:
  WaitGroup(asio::any_io_executor executor, int count);

  // Marks one task as ended.
  void Done();
  // Completes once every task has called Done().
  asio::awaitable<void> Wait() const;

 private:
  struct State {
    explicit State(asio::any_io_executor executor, int count) : remaining(count), ended(executor) {}
    std::atomic<int> remaining;
    // Never sent to, only closed at zero: cancelled Wait()s leave it as it was.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
  };
  std::shared_ptr<State> state_;
};

}  // namespace orlane::util
