// The hand-overs between tasks keep working after waiters on them were cancelled: the
// message queues of streamed answers, the context's wait and the wait group.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/context.h"
#include "protocol/streaming_client.h"
#include "util/wait_group.h"

namespace orlane::protocol {
namespace {

// Starts `work` on io and cancels it once it waits.
void StartAndCancel(asio::io_context& io, asio::awaitable<void> work) {
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io, std::move(work),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  // An earlier poll that ran out of work leaves io stopped, and a stopped context runs nothing
  // until it is restarted.
  io.restart();
  io.poll();
  ASSERT_FALSE(ended) << "the waiter did not wait";
  // Coroutines started with co_spawn react to terminal cancellation by default, without further
  // setup in work.
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(ended) << "the waiter did not end on cancellation";
}

TEST(ChannelsTest, MessageQueueHandsOverAfterCancelledSendsAndReceives) {
  asio::io_context io;
  // With capacity 0 nothing is buffered: a send completes when a receiver takes the message, so a
  // lone sender waits just as a lone receiver does.
  MessageChannel queue(io, 0);
  const boost::system::error_code no_error;
  // The closure is a temporary that lives until StartAndCancel returns, and the coroutine using
  // its captures has to end by then.
  StartAndCancel(
      io, [&]() -> asio::awaitable<void> { co_await queue.async_receive(asio::as_tuple(asio::use_awaitable)); }());
  // The cancelled send must take its message with it: "lost" may not show up in taken below.
  StartAndCancel(io, [&]() -> asio::awaitable<void> {
    co_await queue.async_send(no_error, "lost", asio::as_tuple(asio::use_awaitable));
  }());

  std::vector<std::string> taken;
  bool closed_seen = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, message] = co_await queue.async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) {
            closed_seen = true;
            co_return;
          }
          taken.push_back(message);
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const char* message : {"a", "b"}) {
          auto [ec] = co_await queue.async_send(no_error, message, asio::as_tuple(asio::use_awaitable));
          EXPECT_FALSE(ec);
        }
        // Both sends have completed here, so closing loses no message and ends the receive loop
        // with an error.
        queue.close();
      },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(closed_seen);
}

TEST(ChannelsTest, ContextWakesWaitersAfterACancelledWait) {
  asio::io_context io;
  Context ctx(io.get_executor());
  StartAndCancel(io, ctx.Wait());
  bool woken = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ctx.Wait();
        woken = true;
      },
      asio::detached);
  io.restart();
  io.poll();
  // The cancelled wait must not have left the context looking cancelled.
  EXPECT_FALSE(woken);
  ctx.Cancel();
  // No restart is needed, since the waiting coroutine counts as work and kept poll from stopping
  // io.
  io.run();
  EXPECT_TRUE(woken);
}

TEST(ChannelsTest, WaitGroupWakesWaitersAfterACancelledWait) {
  asio::io_context io;
  // The count starts at 1, so the single Done below releases the waiter.
  util::WaitGroup group(io.get_executor(), 1);
  StartAndCancel(io, group.Wait());
  bool woken = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await group.Wait();
        woken = true;
      },
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(woken);
  group.Done();
  io.run();
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace orlane::protocol
