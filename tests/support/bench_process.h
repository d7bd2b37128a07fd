#pragma once
// What the benchmark programs that drive the server's code in their own process share: the
// machine's load for the figures' context, this process's descriptor limit, peak memory and
// processor time, and a coroutine run to its result from the main thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <string>

namespace orlane::test {

// "load 1.00 2.00 3.00": the load averages over 1, 5 and 15 minutes.
inline std::string LoadAverages() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) return "load ?";
  char text[64];
  std::snprintf(text, sizeof text, "load %.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// A fleet opens one connection per agent at once: takes every descriptor the system allows.
inline void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The peak resident memory of this process (VmHWM) in KiB, 0 when it cannot be read.
inline long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The processor time of this process so far (user and system), in seconds.
inline double ProcessorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

namespace detail {
template <class T>
boost::asio::awaitable<void> Deliver(boost::asio::awaitable<T> coroutine, std::promise<T>& promise) {
  promise.set_value(co_await std::move(coroutine));
}
inline boost::asio::awaitable<void> Deliver(boost::asio::awaitable<void> coroutine, std::promise<void>& promise) {
  co_await std::move(coroutine);
  promise.set_value();
}
}  // namespace detail

// Runs a coroutine on the event loop that other threads run and waits for its result (its
// exception is thrown here).
template <class T>
T Await(boost::asio::io_context& io, boost::asio::awaitable<T> coroutine) {
  std::promise<T> promise;
  boost::asio::co_spawn(io, detail::Deliver(std::move(coroutine), promise), [&promise](std::exception_ptr e) {
    if (e) promise.set_exception(e);
  });
  return promise.get_future().get();
}

}  // namespace orlane::test
