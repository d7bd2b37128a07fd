// The notification hub against a real PostgreSQL: delivery to every subscription of a channel and
// to no other, UNLISTEN once a channel's last subscription is gone, many subscriptions at once,
// and what waiters see when the hub's backend is terminated or the hub is closed.

#include "database/pg/notification_hub.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pg/pool.h"
#include "support/test_database.h"
#include "support/time_limits.h"

namespace orlane::database::pg {
namespace {

namespace asio = boost::asio;
using orlane::testing::RunCoroutine;
using orlane::testing::TestDatabase;

// Gives each test a fresh database with two ways in: a pool that sends notifications and inspects
// the server, and the hub under test. The pool is limited to one connection so that any other
// backend found in this database can be taken for the hub's.
class NotificationHubTest : public ::testing::Test {
 protected:
  NotificationHubTest()
      : pool_(*Pool::Create(io_.get_executor(), PoolOptions{db_.ConnectionString(), 1})),
        hub_(NotificationHub::Create(io_.get_executor(), db_.ConnectionString())) {}

  // Runs the test's coroutine, then closes the hub so that the event loop runs dry.
  void Run(asio::awaitable<void> body) {
    // The lambda captures nothing and gets the body and the hub as parameters, because parameters
    // are kept in the coroutine's frame while captures would live in the temporary closure.
    // Closing the hub ends its pending read, without which the loop would still have work.
    RunCoroutine(io_, [](asio::awaitable<void> b, std::shared_ptr<NotificationHub> hub) -> asio::awaitable<void> {
      co_await std::move(b);
      hub->Close();
    }(std::move(body), hub_));
  }

  // Sent over the pool's connection, so the notification travels through the server from one
  // backend to another. pg_notify takes the channel as a plain string and does not fold its case,
  // unlike an unquoted name in a NOTIFY statement.
  asio::awaitable<void> Notify(std::string channel, std::string payload) {
    auto sent = co_await pool_->Query("select pg_notify($1, $2)", channel, payload);
    EXPECT_TRUE(sent) << sent.error().Message();
  }

  // The last statement of the hub's backend: the one backend of this database besides the pool's
  // single connection. Empty while there is none.
  asio::awaitable<std::string> HubBackendQuery() {
    // For an idle backend pg_stat_activity keeps showing the last statement it ran, which is how
    // the tests learn whether a LISTEN or an UNLISTEN came last.
    auto row = co_await pool_->Query(
        "select query from pg_stat_activity where datname = current_database() and pid <> pg_backend_pid()");
    EXPECT_TRUE(row) << row.error().Message();
    co_return row && row->RowCount() > 0 ? *(*row)[0].Get<std::string>("query") : "";
  }

  // Polls until done() holds, for at most a few seconds; false when it never did.
  template <class Done>
  asio::awaitable<bool> Eventually(Done done) {
    // Waiting on a timer, and not sleeping, hands control back to the event loop, so the hub's own
    // coroutines can bring about what is being waited for. The condition is tested before the
    // deadline in each pass, so a result that arrives during a slow check still counts.
    asio::steady_timer pause(io_);
    auto deadline = std::chrono::steady_clock::now() + orlane::test::TimeLimit(std::chrono::seconds(5));
    while (!co_await done()) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return true;
  }

  // The order of declaration matters: the constructor needs io_ and db_ ready for the pool and the
  // hub, and destruction in reverse lets go of both before the database and the event loop
  // disappear.
  asio::io_context io_;
  TestDatabase db_;
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<NotificationHub> hub_;
};

// A plain function, so ASSERT_TRUE may be used; it leaves this helper before a failed note is
// dereferenced, and the calling coroutine carries on.
void ExpectNote(const util::Result<Notification>& note, std::string_view channel, std::string_view payload) {
  ASSERT_TRUE(note) << note.error().Message();
  EXPECT_EQ(note->channel, channel);
  EXPECT_EQ(note->payload, payload);
}

TEST_F(NotificationHubTest, EverySubscriptionOfAChannelGetsItsNotificationsAndNoOthers) {
  Run([&]() -> asio::awaitable<void> {
    const std::string channel = "opr_Mixed+Case/Token=";  // kept exactly as written
    auto first = co_await hub_->Subscribe(channel);
    auto second = co_await hub_->Subscribe(channel);
    auto other = co_await hub_->Subscribe("opr_other");
    if (!first || !second || !other) {
      ADD_FAILURE() << "subscribing failed";
      co_return;
    }
    // The notifications go out before anyone waits, so each subscription has to queue what arrives
    // in the meantime. The two channels are interleaved to show that a queue receives its own
    // channel's messages in order and nothing from in between.
    co_await Notify(channel, "phone");
    co_await Notify("opr_other", "x");
    co_await Notify(channel, "second phone");
    co_await Notify("opr_nobody", "y");

    ExpectNote(co_await first->Wait(), channel, "phone");
    ExpectNote(co_await first->Wait(), channel, "second phone");
    ExpectNote(co_await second->Wait(), channel, "phone");
    ExpectNote(co_await other->Wait(), "opr_other", "x");

    // A cancelled wait ends with "context canceled" and the subscription keeps listening.
    asio::cancellation_signal cancel;
    std::optional<util::Result<Notification>> cancelled;
    // Kept in a named variable, because the coroutine reaches its captures through the closure,
    // which must therefore live until the wait has ended.
    auto wait = [&]() -> asio::awaitable<void> { cancelled.emplace(co_await other->Wait()); };
    // The wait is spawned as a coroutine of its own so that a cancellation slot can be bound to it
    // and not to the whole test.
    auto waiting = asio::co_spawn(io_, wait(), asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
    // Posted and not called directly: the signal is raised from the event loop, once this
    // coroutine has suspended itself on the wait.
    asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
    co_await std::move(waiting);
    EXPECT_TRUE(cancelled && !*cancelled && cancelled->error().Message() == "context canceled");
    co_await Notify("opr_other", "after the cancel");
    ExpectNote(co_await other->Wait(), "opr_other", "after the cancel");

    // PostgreSQL channel names must be shorter than 64 bytes, so 64 characters is the smallest
    // length to be refused.
    auto invalid = co_await hub_->Subscribe(std::string(64, 'c'));
    EXPECT_TRUE(!invalid && invalid.error().Message() == "invalid channel name");
  }());
}

TEST_F(NotificationHubTest, AChannelIsUnlistenedOnceItsLastSubscriptionIsGone) {
  Run([&]() -> asio::awaitable<void> {
    auto kept = co_await hub_->Subscribe("opr_kept");
    auto last = co_await hub_->Subscribe("opr_gone");
    { auto first = co_await hub_->Subscribe("opr_gone"); }
    // The next round trip comes after the first one's departure was handled: it still listens.
    auto probe = co_await hub_->Subscribe("opr_probe");
    // Had the departure of one of two subscribers caused an UNLISTEN, that name would appear in
    // the hub's last statement. The listen for the probe stands there alone.
    EXPECT_EQ(co_await HubBackendQuery(), R"(listen "opr_probe";)");

    // The right-hand side completes first, so the listen for "opr_fresh" is sent while "opr_gone"
    // is still held. The assignment then destroys the old subscription, and its unlisten becomes
    // the hub's last statement. It is sent without anyone awaiting it, hence the polling.
    last = co_await hub_->Subscribe("opr_fresh");  // the last of "opr_gone" goes
    EXPECT_TRUE(co_await Eventually([&]() -> asio::awaitable<bool> {
      co_return (co_await HubBackendQuery()) == R"(unlisten "opr_gone";)";
    })) << co_await HubBackendQuery();

    // The hub still serves its other subscriptions and new ones.
    if (!kept || !last || !probe) {
      ADD_FAILURE() << "subscribing failed";
      co_return;
    }
    co_await Notify("opr_gone", "nobody hears this");
    co_await Notify("opr_kept", "k");
    co_await Notify("opr_fresh", "f");
    ExpectNote(co_await kept->Wait(), "opr_kept", "k");
    ExpectNote(co_await last->Wait(), "opr_fresh", "f");
  }());
}

TEST_F(NotificationHubTest, ManySubscriptionsAtOnceEachGetTheirOwn) {
  constexpr int kCount = 300;
  Run([&]() -> asio::awaitable<void> {
    // Sized in advance, since the coroutines write to their elements by index while others are
    // still running. The optional is needed because a slot has no subscription until its coroutine
    // has finished.
    std::vector<std::optional<util::Result<Subscription>>> subscriptions(kCount);
    int done = 0;
    for (int i = 0; i < kCount; ++i) {
      // i is captured by value, because the coroutines start after the loop has gone on. The
      // shared counter needs no lock, as one thread runs the event loop.
      asio::co_spawn(
          io_,
          [&, i]() -> asio::awaitable<void> {
            std::string channel = "opr_many_" + std::to_string(i);
            subscriptions[i].emplace(co_await hub_->Subscribe(channel));
            ++done;
          },
          asio::detached);
    }
    EXPECT_TRUE(co_await Eventually([&]() -> asio::awaitable<bool> { co_return done == kCount; }));
    std::string notify;
    // Sent from the highest number down, the reverse of the order of subscribing, so a hub that
    // matched by position and not by channel name would hand out wrong payloads.
    for (int i = kCount - 1; i >= 0; --i) {
      notify += "select pg_notify('opr_many_" + std::to_string(i) + "', '" + std::to_string(i) + "');";
    }
    EXPECT_TRUE(co_await pool_->Execute(notify));
    for (int i = 0; i < kCount; ++i) {
      auto& subscription = subscriptions[i];
      if (!subscription || !*subscription) {
        ADD_FAILURE() << "subscription " << i << " failed";
        continue;
      }
      const std::string payload = std::to_string(i);
      const std::string channel = "opr_many_" + payload;
      ExpectNote(co_await (*subscription)->Wait(), channel, payload);
    }
  }());
}

TEST_F(NotificationHubTest, ATerminatedBackendFailsTheWaitersAndTheNextSubscribeConnectsAgain) {
  Run([&]() -> asio::awaitable<void> {
    auto waiting = co_await hub_->Subscribe("opr_before");
    if (!waiting) {
      ADD_FAILURE() << waiting.error().Message();
      co_return;
    }
    // Excluding its own pid keeps the query from ending the pool's connection. A row count of 1
    // also shows that the hub uses a single backend.
    auto terminated = co_await pool_->Query(
        "select pg_terminate_backend(pid) from pg_stat_activity where datname = current_database() and "
        "pid <> pg_backend_pid()");
    EXPECT_TRUE(terminated && terminated->RowCount() == 1);
    auto lost = co_await waiting->Wait();
    EXPECT_FALSE(lost);
    if (lost) co_return;
    // Only the start of the message is compared, since the rest is the database client's wording
    // for the lost connection.
    EXPECT_TRUE(lost.error().Message().starts_with("failed to read from database")) << lost.error().Message();
    auto again = co_await waiting->Wait();  // stays failed: notifications may have been missed
    EXPECT_TRUE(!again && again.error().Message() == lost.error().Message());

    // The old subscription is still alive and still failed at this point, so the new one on the
    // same channel has to bring its own connection and must not inherit the error.
    auto renewed = co_await hub_->Subscribe("opr_before");
    if (!renewed) {
      ADD_FAILURE() << renewed.error().Message();
      co_return;
    }
    co_await Notify("opr_before", "after the restart");
    ExpectNote(co_await renewed->Wait(), "opr_before", "after the restart");

    // Run closes the hub once more after the body, so Close has to put up with being called twice.
    hub_->Close();
    auto closed = co_await renewed->Wait();
    EXPECT_TRUE(!closed && closed.error().Message() == "database notifications are closed");
    auto refused = co_await hub_->Subscribe("opr_later");
    EXPECT_TRUE(!refused && refused.error().Message() == "database notifications are closed");
  }());
}

TEST_F(NotificationHubTest, AnUnreachableDatabaseFailsEachSubscribe) {
  auto unreachable = NotificationHub::Create(io_.get_executor(), "host=127.0.0.1 port=1 dbname=none connect_timeout=5");
  RunCoroutine(io_, [&]() -> asio::awaitable<void> {
    // A second attempt on the same hub shows that a failed connection leaves it usable: the next
    // call tries again and reports in the same way, where it might otherwise hang.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = co_await unreachable->Subscribe("opr_x");
      EXPECT_TRUE(!refused && refused.error().Message().starts_with("failed to connect to database: "))
          << (refused ? "subscribed" : refused.error().Message());
    }
  }());
}

// A peer that accepts connections and never says a word, as a database behind a hung host does.
class SilentPeer {
 public:
  // Port 0 lets the system choose a free port, which Port() then reads back. The accept coroutine
  // works on this object's members, so the object must outlive it.
  explicit SilentPeer(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, Accept(), asio::detached);
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  // Closes every accepted connection and stops accepting.
  void Hangup() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& socket : accepted_) socket.close(ignored);
  }

 private:
  asio::awaitable<void> Accept() {
    while (acceptor_.is_open()) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The sockets are kept because destroying one closes the connection, and the client would
      // then see a hangup in place of silence.
      accepted_.push_back(std::move(socket));
    }
  }
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> accepted_;
};

// Subscribe, in a form that can race a timer (what it returns has a default value).
asio::awaitable<std::optional<util::Result<Subscription>>> SubscribeOnce(std::shared_ptr<NotificationHub> hub,
                                                                         std::string channel) {
  co_return co_await hub->Subscribe(std::move(channel));
}

TEST_F(NotificationHubTest, ADatabaseThatNeverAnswersFailsSubscribeWithinTheConnectTimeout) {
  using namespace asio::experimental::awaitable_operators;
  SilentPeer peer(io_);
  auto silent = NotificationHub::Create(
      io_.get_executor(), "host=127.0.0.1 port=" + std::to_string(peer.Port()) + " dbname=none connect_timeout=1");
  RunCoroutine(io_, [&]() -> asio::awaitable<void> {
    asio::steady_timer give_up(io_, orlane::test::TimeLimit(std::chrono::seconds(10)));
    auto subscribe = SubscribeOnce(silent, "opr_x");
    // The operator waits for whichever side finishes first and cancels the other. The variant's
    // index tells them apart: 0 is the subscription, 1 the timer, whose ten seconds leave ample
    // room beyond the connect timeout of one.
    auto outcome = co_await (std::move(subscribe) || give_up.async_wait(asio::use_awaitable));
    // Both are shut down before the outcome is looked at, so that the early return below leaves no
    // pending accept or connection that would keep the loop running.
    peer.Hangup();
    silent->Close();
    if (outcome.index() == 1) {
      ADD_FAILURE() << "Subscribe still waits for a database that never answers";
      co_return;
    }
    const auto& refused = *std::get<0>(outcome);
    EXPECT_TRUE(!refused && refused.error().Message() == "failed to connect to database: timeout expired")
        << (refused ? "subscribed" : refused.error().Message());
  }());
}

}  // namespace
}  // namespace orlane::database::pg
