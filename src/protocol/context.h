#pragma once
// A cancellable context: one side calls Cancel(), the operations bound to the context stop.
// Operations register an action (for example "close my connection") that runs once when the
// context is cancelled, and can wait for the cancellation alongside their own work.
//
// Thread safety: every member may be called from any thread. Actions run on the thread that calls
// Cancel(), or at once inside OnCancel() when the context is already cancelled; they must be short.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "util/error.h"

namespace orlane::protocol {

namespace asio = boost::asio;

class Context {
 public:
  explicit Context(asio::any_io_executor executor);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Marks the context cancelled, runs every registered action once and wakes every Wait().
  // Calling it again does nothing.
  void Cancel();
  bool Cancelled() const;
  // "context canceled".
  static util::Error Err();

  // Completes when the context is cancelled (at once if it already is). Safe to abandon
  // through asio cancellation, e.g. as one side of `||`.
  asio::awaitable<void> Wait();

  // Keeps an action registered while it lives; destroying it removes the action, after which the
  // action is guaranteed not to be running or to run later.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    Registration(Context* context, std::uint64_t id) : context_(context), id_(id) {}
    Context* context_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Registers action to run on cancellation; runs it at once when already cancelled.
  [[nodiscard]] Registration OnCancel(std::function<void()> action);

 private:
  void Remove(std::uint64_t id);

  mutable std::recursive_mutex mutex_;
  bool cancelled_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> actions_;
  // Never sent to, only closed: cancelled Wait()s leave it as it was (see MessageChannel).
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
};

}  // namespace orlane::protocol
