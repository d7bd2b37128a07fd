#pragma once
// Wall-clock time and waiting for it, behind an interface so that schedules can be driven by a
// controllable clock in tests.

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace orlane::background {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  // Completes once Now() >= when (at once if that time has passed). Honours the awaiting
  // coroutine's cancellation: a cancelled wait completes early.
  virtual boost::asio::awaitable<void> WaitUntil(WallTime when) = 0;
};

// The system's real-time clock.
class SystemClock : public Clock {
 public:
  WallTime Now() const override;
  boost::asio::awaitable<void> WaitUntil(WallTime when) override;
};

}  // namespace orlane::background
