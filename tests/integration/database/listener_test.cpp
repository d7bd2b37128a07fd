// A listener's pooled connection goes back to the pool without its subscription: the next
// user of the same connection never receives notifications meant for the listener.

#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "database/pg/pool.h"
#include "support/test_database.h"

namespace orlane::database::pg {
namespace {

namespace asio = boost::asio;
using orlane::testing::RunCoroutine;
using orlane::testing::TestDatabase;

class ListenerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Pool> MakePool(int size) {
    auto pool = Pool::Create(io_.get_executor(), PoolOptions{db_.ConnectionString(), size});
    EXPECT_TRUE(pool);
    return *pool;
  }
  template <class T>
  T Run(asio::awaitable<T> c) { return RunCoroutine(io_, std::move(c)); }

  asio::io_context io_;
  TestDatabase db_;
};

TEST_F(ListenerTest, ConnectionComesBackUnsubscribedAndWithoutQueuedNotifications) {
  // One connection: every listener and statement below shares it, one after the other.
  auto pool = MakePool(1);
  auto notifier = MakePool(1);
  Run([&]() -> asio::awaitable<void> {
    {
      auto first = co_await pool->Listen("opr_first");
      EXPECT_TRUE(first);
      if (!first) co_return;
      // Two notifications arrive together; the listener takes one and leaves the other queued.
      EXPECT_TRUE(co_await notifier->Execute("select pg_notify('opr_first', 'one'); select pg_notify('opr_first', 'two')"));
      auto note = co_await first->Wait();
      EXPECT_TRUE(note && note->payload == "one");
    }
    auto channels = co_await pool->Query("select count(*) as n from pg_listening_channels()");
    EXPECT_TRUE(channels);
    if (channels) {
      EXPECT_EQ(*(*channels)[0].Get<std::int64_t>("n"), 0);
    }

    auto second = co_await pool->Listen("opr_second");
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_TRUE(co_await notifier->Query("select pg_notify('opr_first', 'three')"));
    EXPECT_TRUE(co_await notifier->Query("select pg_notify('opr_second', 'mine')"));
    auto note = co_await second->Wait();
    EXPECT_TRUE(note);
    if (note) {
      EXPECT_EQ(note->channel, "opr_second");
      EXPECT_EQ(note->payload, "mine");
    }
  }());
}

}  // namespace
}  // namespace orlane::database::pg
