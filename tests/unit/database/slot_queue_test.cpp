#include "database/pg/slot_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace orlane::database::pg {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Puts a taken value back on every way out of the taker, as the pool's lease does.
struct Held {
  SlotQueue<int>& queue;
  std::optional<int> value;
  ~Held() {
    if (value) {
      EXPECT_TRUE(queue.Put(*value));
    }
  }
};

TEST(SlotQueueTest, ACancelledWaiterLeavesTheQueueWhole) {
  asio::io_context io;
  SlotQueue<int> queue(io.get_executor(), {7});
  std::vector<error_code> outcomes;
  auto take = [&]() -> asio::awaitable<void> {
    auto [ec, value] = co_await queue.Take(asio::as_tuple(asio::use_awaitable));
    outcomes.push_back(ec);
    if (!ec) {
      EXPECT_TRUE(queue.Put(value));
    }
  };

  int held = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, value] = co_await queue.Take(asio::as_tuple(asio::use_awaitable));
        held = value;
      },
      asio::detached);
  io.run();
  ASSERT_EQ(held, 7);

  // One taker waits and is cancelled, as a request whose client went away.
  asio::cancellation_signal cancel;
  asio::co_spawn(io, take(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.restart();
  io.poll();
  EXPECT_EQ(queue.WaiterCount(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_EQ(outcomes, std::vector<error_code>{asio::error::operation_aborted});
  EXPECT_EQ(queue.WaiterCount(), 0u);

  // The value given back afterwards is kept, and the next taker gets it.
  EXPECT_TRUE(queue.Put(held));
  EXPECT_EQ(queue.FreeCount(), 1u);
  asio::co_spawn(io, take(), asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(outcomes.back(), error_code());
  EXPECT_EQ(queue.FreeCount(), 1u);
}

TEST(SlotQueueTest, ValuesGoToTheLongestWaitingTaker) {
  asio::io_context io;
  SlotQueue<int> queue(io.get_executor(), {});
  std::vector<std::pair<int, int>> taken;  // (taker, value)
  for (int taker = 0; taker < 3; ++taker) {
    asio::co_spawn(
        io,
        [&, taker]() -> asio::awaitable<void> {
          auto [ec, value] = co_await queue.Take(asio::as_tuple(asio::use_awaitable));
          if (!ec) taken.emplace_back(taker, value);
        },
        asio::detached);
  }
  io.poll();
  for (int value = 10; value < 13; ++value) EXPECT_TRUE(queue.Put(value));
  io.run();
  EXPECT_EQ(taken, (std::vector<std::pair<int, int>>{{0, 10}, {1, 11}, {2, 12}}));
}

TEST(SlotQueueTest, CloseEndsWaitersAndRefusesValues) {
  asio::io_context io;
  SlotQueue<int> queue(io.get_executor(), {1, 2});
  std::vector<error_code> outcomes;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [ec, value] = co_await queue.Take(asio::as_tuple(asio::use_awaitable));
          outcomes.push_back(ec);
        },
        asio::detached);
  }
  io.poll();
  ASSERT_EQ(outcomes.size(), 2u);  // two values, the third taker waits
  EXPECT_TRUE(queue.Close().empty());
  io.run();
  EXPECT_EQ(outcomes.back(), asio::error::shut_down);
  EXPECT_FALSE(queue.Put(1));
}

TEST(SlotQueueTest, ManyTakersCancelledAtRandomLoseNoValue) {
  // Four threads, takers on strands of their own, each cancelled at a random moment or not at
  // all: waiting, at the hand-over, or while it holds a value. Afterwards every value is back,
  // exactly once.
  constexpr int kValues = 2;
  constexpr int kTakers = 400;
  asio::io_context io;
  SlotQueue<int> queue(io.get_executor(), {0, 1});
  std::atomic<int> served = 0;
  std::atomic<int> aborted = 0;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::mt19937 random(20261215);

  auto taker = [&](int hold_steps) -> asio::awaitable<void> {
    auto [ec, value] = co_await queue.Take(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      ++aborted;
      co_return;
    }
    Held held{queue, value};
    ++served;
    // Holding the value over a few turns of the loop; a cancellation now ends the taker with
    // an exception, and the value must still go back.
    for (int i = 0; i < hold_steps; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  };

  for (int i = 0; i < kTakers; ++i) {
    auto strand = asio::make_strand(io);
    auto& signal = *signals.emplace_back(std::make_unique<asio::cancellation_signal>());
    const int hold_steps = static_cast<int>(random() % 4);
    asio::co_spawn(strand, taker(hold_steps), asio::bind_cancellation_slot(signal.slot(), asio::detached));
    if (random() % 3 != 0) {
      const int delay_steps = static_cast<int>(random() % 6);
      asio::co_spawn(
          strand,
          [&signal, delay_steps]() -> asio::awaitable<void> {
            for (int s = 0; s < delay_steps; ++s)
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            signal.emit(asio::cancellation_type::terminal);
          },
          asio::detached);
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();

  EXPECT_GT(served.load(), 0);
  EXPECT_GT(aborted.load(), 0);
  EXPECT_EQ(queue.WaiterCount(), 0u);
  std::vector<int> values;
  queue.ForEachFree([&](int v) { values.push_back(v); });
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int>{0, 1})) << "served " << served << ", aborted " << aborted;
  EXPECT_EQ(static_cast<int>(values.size()), kValues);
}

}  // namespace
}  // namespace orlane::database::pg
