/*
 * Checks the pool's counters once pending work has drained, then has one coroutine per slot hold a
 * transaction until all have one. The coroutines share plain counters without a lock, as they run
 * inside the run_for calls made here.
 */
#include "pool_checks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace orlane::testing {

namespace asio = boost::asio;

void ExpectPoolWhole(asio::io_context& io, database::pg::Pool& pool) {
  // A context that has stopped or run out of work would return from run_for at once.
  io.restart();
  io.run_for(std::chrono::seconds(5));
  database::pg::PoolStats stats = pool.Stats();
  EXPECT_EQ(stats.free, stats.size) << "slots in use or lost";
  EXPECT_EQ(stats.waiting, 0);

  const int size = pool.Size();
  int begun = 0;
  int committed = 0;
  // Ends the holding loop: if only 3 of 4 transactions begin, those 3 would otherwise repost
  // themselves forever.
  bool give_up = false;
  std::set<std::int32_t> backends;
  for (int i = 0; i < size; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto tx = co_await pool.Begin();
          if (!tx) {
            ADD_FAILURE() << tx.error().Message();
            co_return;
          }
          auto pid = co_await tx->Query("select pg_backend_pid() as pid");
          if (!pid) {
            ADD_FAILURE() << pid.error().Message();
            co_return;
          }
          // Distinct backend ids prove distinct connections.
          backends.insert(*(*pid)[0].Get<std::int32_t>("pid"));
          // Hold the connection until every transaction has one of its own.
          ++begun;
          while (begun < size && !give_up) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          if (co_await tx->Commit()) ++committed;
        },
        asio::detached);
  }
  io.restart();
  io.run_for(std::chrono::seconds(10));
  if (committed != size) {
    // Release what still waits, so that nothing outlives this function.
    give_up = true;
    pool.Close();
    io.restart();
    io.run_for(std::chrono::seconds(2));
  }
  EXPECT_EQ(committed, size) << "a slot could not be had";
  EXPECT_EQ(static_cast<int>(backends.size()), size);
  stats = pool.Stats();
  EXPECT_EQ(stats.free, stats.size);
  // Leaves the context ready for the caller to run again.
  io.restart();
}

}  // namespace orlane::testing
