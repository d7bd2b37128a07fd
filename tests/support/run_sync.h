#pragma once
// Runs one awaitable to completion on a private event loop and returns its result; for tests
// of coroutine code that need no server of their own. An exception escaping the work is
// rethrown here.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

namespace orlane::test {

// `make` is called with the loop's executor and returns the awaitable to run.
template <class Make>
auto RunSyncWith(Make make) {
  using Awaitable = decltype(make(std::declval<boost::asio::any_io_executor>()));
  using T = typename Awaitable::value_type;
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  auto store = [&](boost::asio::any_io_executor executor) -> boost::asio::awaitable<void> {
    result.emplace(co_await make(executor));
  };
  boost::asio::co_spawn(io, store(io.get_executor()), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

template <class T>
T RunSync(boost::asio::awaitable<T> work) {
  return RunSyncWith([&](boost::asio::any_io_executor) { return std::move(work); });
}

}  // namespace orlane::test
