/*
 * Drives the coroutine connection pool against a PostgreSQL database, from typed parameters and
 * error fields to transactions, lost connections, closing and cancellation. Each test builds a
 * small pool on the fixture's event loop and either runs one coroutine to its end or spawns
 * several and turns the loop itself. The pool size is part of each scenario: with one connection,
 * a slot or transaction that is not given back affects the next statement. Several tests ask
 * pg_stat_activity how the server sees the sessions, and the cancellation tests finish with
 * ExpectPoolWhole.
 */
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "database/pg/pool.h"
#include "support/pool_checks.h"
#include "support/test_database.h"
#include "util/time.h"

namespace orlane::database::pg {
namespace {

namespace asio = boost::asio;
using orlane::testing::ExpectPoolWhole;
using orlane::testing::RunCoroutine;
using orlane::testing::TestDatabase;

// The loop and the database belong to one test each. Pools are locals of the test body, so the
// body's own references to them are gone before these members are destroyed.
class PgTest : public ::testing::Test {
 protected:
  // Creating a pool only checks its settings; connecting is left to the first statement, as the
  // unreachable host in the last test shows.
  std::shared_ptr<Pool> MakePool(int size) {
    auto pool = Pool::Create(io_.get_executor(), PoolOptions{db_.ConnectionString(), size});
    EXPECT_TRUE(pool);
    return *pool;
  }
  template <class T>
  T Run(asio::awaitable<T> c) {
    return RunCoroutine(io_, std::move(c));
  }

  asio::io_context io_;
  TestDatabase db_;
};

TEST_F(PgTest, ParametersAndTypedColumns) {
  auto pool = MakePool(2);
  // Six decimals are the full precision of timestamptz, so a loss in either direction would break
  // the comparison.
  util::TimePoint when = *util::ParseTime("2026-03-04T05:06:07.123456Z");
  std::optional<std::string> none;
  auto result =
      Run(pool->Query("select $1::text as t, $2::int as i, $3::bigint as big, $4::boolean as b, $5::real as f, "
                      "$6::double precision as d, $7::timestamptz as ts, $8::text as n, $9::bigint[] as ids",
                      std::string("it's \"quoted\"; drop table x"), 42, std::int64_t{-9000000000}, true, 0.1f, 2.5,
                      when, none, std::vector<std::int64_t>{3, 1}));
  ASSERT_TRUE(result) << result.error().Message();
  ASSERT_EQ(result->RowCount(), 1);
  Row row = (*result)[0];
  EXPECT_EQ(*row.Get<std::string>("t"), "it's \"quoted\"; drop table x");
  EXPECT_EQ(*row.Get<std::int32_t>("I"), 42);  // names match without regard to case
  EXPECT_EQ(*row.Get<std::int64_t>("big"), -9000000000);
  EXPECT_TRUE(*row.Get<bool>("b"));
  EXPECT_EQ(*row.Get<float>("f"), 0.1f);
  EXPECT_EQ(*row.Get<double>("d"), 2.5);
  EXPECT_EQ(*row.Get<util::TimePoint>("ts"), when);
  EXPECT_EQ(*row.Get<std::optional<std::string>>("n"), std::nullopt);
  EXPECT_EQ(row.Text("ids"), "{3,1}");

  // NULL can be read only into an optional, as done above; a plain string gives an error that
  // names the column.
  EXPECT_EQ(row.Get<std::string>("n").error().Message(), "cannot read NULL of column \"n\" into a non-optional value");
  EXPECT_EQ(row.Get<std::string>("absent").error().Message(), "missing column \"absent\" in result");
  // A negative number is refused for an unsigned type and does not wrap round to a huge value.
  EXPECT_FALSE(row.Get<std::uint64_t>("big"));

  // A ratio over a zero total is infinite or NaN; both are stored, not refused.
  auto special = Run(pool->Query("select $1::real as inf, $2::double precision as minus, $3::real as nan",
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()));
  ASSERT_TRUE(special) << special.error().Message();
  EXPECT_EQ((*special)[0].Text("inf"), "Infinity");
  EXPECT_EQ((*special)[0].Text("minus"), "-Infinity");
  // NaN is unequal even to itself, so equality cannot be used here.
  EXPECT_TRUE(std::isnan(*(*special)[0].Get<float>("nan")));
}

TEST_F(PgTest, ServerErrorsKeepTheirFields) {
  auto pool = MakePool(1);
  ASSERT_TRUE(Run(pool->Execute("create table t (id int constraint t_id_key unique); insert into t values (1)")));
  auto duplicate = Run(pool->Query("insert into t values ($1)", 1));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().Message(),
            "ERROR: duplicate key value violates unique constraint \"t_id_key\" (SQLSTATE 23505)");
  // The separate fields let callers tell which constraint failed without taking the message apart;
  // 23505 is the code for a unique violation.
  const auto& fields = duplicate.error().DatabaseFields();
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->severity, "ERROR");
  EXPECT_EQ(fields->code, "23505");
  EXPECT_EQ(fields->table, "t");
  EXPECT_EQ(fields->constraint, "t_id_key");
  EXPECT_EQ(fields->detail, "Key (id)=(1) already exists.");

  auto syntax = Run(pool->Query("select from where"));
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().DatabaseFields()->code, "42601");
  // For a syntax error the server also reports where in the statement it stopped; the test asks
  // only that this arrives.
  EXPECT_FALSE(syntax.error().DatabaseFields()->position.empty());
}

TEST_F(PgTest, ScriptStopsAtTheFirstFailingStatement) {
  auto pool = MakePool(1);
  // The third statement divides by zero, code 22012, so the last insert is never reached.
  auto s = Run(pool->Execute("create table a (x int); insert into a values (1); select 1/0; insert into a values (2)"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().DatabaseFields()->code, "22012");
  // A script is one implicit transaction: the failure undid the whole script.
  auto count = Run(pool->Query("select count(*) as n from pg_tables where tablename = 'a'"));
  ASSERT_TRUE(count);
  // The table itself is gone too, since its creation belonged to the same transaction.
  EXPECT_EQ(*(*count)[0].Get<std::int64_t>("n"), 0);
}

TEST_F(PgTest, TransactionCommitsOrRollsBackOnEveryWayOut) {
  auto pool = MakePool(1);  // one connection: a leaked open transaction would show at once
  ASSERT_TRUE(Run(pool->Execute("create table t (x int)")));
  Run([&]() -> asio::awaitable<void> {
    {
      auto tx = co_await pool->Begin();
      EXPECT_TRUE(tx);
      EXPECT_TRUE(co_await tx->Query("insert into t values ($1)", 1));
      EXPECT_TRUE(co_await tx->Commit());
      // A committed transaction object refuses further statements with an error of its own.
      EXPECT_EQ((co_await tx->Query("select 1")).error().Message(), "transaction is already closed");
    }
    {
      auto tx = co_await pool->Begin();
      EXPECT_TRUE(co_await tx->Query("insert into t values ($1)", 2));
    }  // dropped without commit
    {
      auto tx = co_await pool->Begin();
      EXPECT_TRUE(co_await tx->Query("insert into t values ($1)", 3));
      EXPECT_FALSE(co_await tx->Query("insert into t values ($1)", "not a number"));
      // The failed insert has aborted the transaction. PostgreSQL answers COMMIT in that state
      // with a rollback and no error, so Commit itself has to report that nothing was stored.
      auto commit = co_await tx->Commit();
      EXPECT_FALSE(commit);
    }
    // Only the 1 from the first block may be left. The pattern also matches sessions that are idle
    // in an aborted transaction.
    auto rows = co_await pool->Query(
        "select array_agg(x order by x)::text as xs, "
        "(select count(*) from pg_stat_activity where state like 'idle in transaction%' "
        "and datname = current_database()) "
        "as open from t");
    EXPECT_TRUE(rows);
    EXPECT_EQ((*rows)[0].Text("xs"), "{1}");
    EXPECT_EQ((*rows)[0].Text("open"), "0");
  }());
}

TEST_F(PgTest, BrokenConnectionFailsOnlyTheStatementInFlight) {
  auto pool = MakePool(2);
  Run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The SQL comment marks this statement so that the other coroutine can find its backend in
    // pg_stat_activity.
    auto sleeper = [&]() -> asio::awaitable<util::Result<QueryResult>> {
      co_return co_await pool->Query("select pg_sleep(30) /* victim */");
    };
    // Repeats until the sleeping statement is visible, as it may not have started yet. The query
    // contains the marker itself, so it leaves out its own backend. It needs the pool's second
    // connection, because the first is busy sleeping.
    auto killer = [&]() -> asio::awaitable<util::Result<QueryResult>> {
      while (true) {
        auto killed = co_await pool->Query(
            "select pg_terminate_backend(pid) as done from pg_stat_activity "
            "where query like '%/* victim */' and pid <> pg_backend_pid()");
        if (!killed || killed->RowCount() > 0) co_return killed;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    };
    // The operator runs both coroutines and waits for both. A lost connection comes back as an
    // error value and not as an exception, so it does not cancel the other side.
    auto [victim, killing] = co_await (sleeper() && killer());
    EXPECT_TRUE(killing);
    EXPECT_FALSE(victim);
    if (victim) co_return;
    // The shortened word matches both "terminating" and "terminated".
    EXPECT_NE(victim.error().Message().find("terminat"), std::string::npos) << victim.error().Message();
    // Every following statement succeeds, on a new connection where needed.
    for (int i = 0; i < 3; ++i) {
      auto ok = co_await pool->Query("select $1::int as n", i);
      EXPECT_TRUE(ok) << ok.error().Message();
    }
  }());
}

TEST_F(PgTest, BurstLargerThanThePoolWaitsForConnections) {
  auto pool = MakePool(3);
  int done = 0;
  // With three connections for forty statements, most of them have to queue for a slot.
  for (int i = 0; i < 40; ++i) {
    // The lambda is passed without being called, so co_spawn keeps the closure, with its own copy
    // of i, alive while the coroutine runs.
    asio::co_spawn(
        io_,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await pool->Query("select $1::int + 1 as n", i);
          if (r && *(*r)[0].Get<std::int32_t>("n") == i + 1) ++done;
        },
        asio::detached);
  }
  // Returns once the loop has no work left, so every statement has ended before done is read.
  io_.run();
  EXPECT_EQ(done, 40);
  auto connections = Run(pool->Query("select count(*) as n from pg_stat_activity where datname = current_database()"));
  ASSERT_TRUE(connections);
  // The session that does the counting is one of the pool's own and is included in the number.
  EXPECT_LE(*(*connections)[0].Get<std::int64_t>("n"), 3);
}

TEST_F(PgTest, ClosedPoolDropsItsConnectionsAndRefusesStatements) {
  auto pool = MakePool(2);
  auto opened = Run(pool->Query("select pg_backend_pid() as pid"));
  ASSERT_TRUE(opened) << opened.error().Message();
  // The backend's process id identifies the pool's connection on the server after the pool has
  // been closed.
  const auto pid = *(*opened)[0].Get<std::int32_t>("pid");
  pool->Close();
  auto refused = Run(pool->Query("select 1 as n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "database pool is closed");
  // The backend ends on its own once its client has gone; give it up to five seconds.
  auto observer = MakePool(1);
  std::int64_t remaining = -1;
  for (int attempt = 0; attempt < 100 && remaining != 0; ++attempt) {
    // The first attempt looks at once; each later one sleeps 0.05 s on the server, so 99 of them
    // add up to about 4.95 s.
    auto left = Run(observer->Query(
        "select count(*) as n from pg_stat_activity, pg_sleep(case when $2 then 0.05 else 0 end) where pid = $1", pid,
        attempt > 0));
    ASSERT_TRUE(left) << left.error().Message();
    remaining = *(*left)[0].Get<std::int64_t>("n");
  }
  EXPECT_EQ(remaining, 0);
}

TEST_F(PgTest, SessionSettingsDoNotDependOnTheDatabaseDefaults) {
  // Database defaults reach only sessions opened afterwards, so they are set before the pool
  // exists. Each one would spoil a value below: the date style swaps day and month, fewer float
  // digits round, and LATIN1 has no arrow or euro sign.
  db_.Exec("alter database \"" + db_.Name() + "\" set DateStyle = 'SQL, DMY'; alter database \"" + db_.Name() +
           "\" set extra_float_digits = 0; alter database \"" + db_.Name() + "\" set client_encoding = 'LATIN1'");
  auto pool = MakePool(1);
  util::TimePoint when = *util::ParseTime("2026-03-04T05:06:07.123456+01:00");
  auto result =
      Run(pool->Query("select $1::timestamptz as ts, 0.1::float8 + 0.2::float8 as d, $2::real as f, $3::text as t, "
                      "now() as now",
                      when, 1.0000001f, std::string("Zürich → 10 €")));
  ASSERT_TRUE(result) << result.error().Message();
  Row row = (*result)[0];
  EXPECT_EQ(row.Get<util::TimePoint>("ts").value(), when) << row.Text("ts");
  // The sum is 0.30000000000000004; printed with 15 digits it would come back as 0.3 and differ.
  EXPECT_EQ(row.Get<double>("d").value(), 0.1 + 0.2) << row.Text("d");
  EXPECT_EQ(row.Get<float>("f").value(), 1.0000001f) << row.Text("f");
  EXPECT_EQ(row.Get<std::string>("t").value(), "Zürich → 10 €");
  EXPECT_TRUE(row.Get<util::TimePoint>("now")) << row.Text("now");
}

TEST_F(PgTest, StatementsAbandonedWhileWaitingForASlotLeaveThePoolWhole) {
  auto pool = MakePool(1);
  // The open transaction occupies the only slot, so all five statements below have to wait.
  auto holder = Run(pool->Begin());
  ASSERT_TRUE(holder) << holder.error().Message();
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  int ended = 0;
  for (int i = 0; i < 5; ++i) {
    // A cancellation signal cannot be moved and its slot refers to it, so each is held by pointer
    // and keeps its address while the vector grows.
    auto& signal = *signals.emplace_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto r = co_await pool->Query("select 1 as n");
          EXPECT_FALSE(r);
          if (!r) {
            EXPECT_EQ(r.error().Message(), "context canceled");
          }
        },
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { ++ended; }));
  }
  // An event loop that has stopped runs nothing more until it is restarted. poll then runs what is
  // ready without blocking, which takes each statement as far as the queue.
  io_.restart();
  io_.poll();
  EXPECT_EQ(pool->Stats().waiting, 5);
  for (auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
  io_.poll();
  EXPECT_EQ(ended, 5);
  // The slot comes free only after the waiters were cancelled, so it must not be handed to one of
  // them.
  EXPECT_TRUE(Run(holder->Commit()));
  ExpectPoolWhole(io_, *pool);
}

TEST_F(PgTest, WorkAbandonedAtAnyStepLeavesThePoolWhole) {
  ASSERT_TRUE(Run(MakePool(1)->Execute("create table t (x int)")));
  // Statements and a transaction on a fresh pool, all cancelled after `step` turns of the event
  // loop: waiting for a slot, connecting, setting up the session, sending, reading the result,
  // committing.
  auto work = [](std::shared_ptr<Pool> pool, int i) -> asio::awaitable<void> {
    if (i % 2 == 0) {
      auto selected = co_await pool->Query("select pg_sleep(0.001), $1::int as n", i);
      (void)selected;
      co_return;
    }
    auto tx = co_await pool->Begin();
    if (!tx) co_return;
    auto inserted = co_await tx->Query("insert into t values ($1)", i);
    if (!inserted) co_return;
    // Cancellation may arrive before, during or after the commit, so either outcome is accepted.
    util::Status committed = co_await tx->Commit();
    (void)committed;
  };
  for (int size : {1, 2}) {
    // A new pool for each of the 80 combinations makes every round start without a connection, so
    // a given step falls at a comparable point.
    for (int step = 0; step < 40; ++step) {
      auto pool = MakePool(size);
      std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
      int ended = 0;
      for (int i = 0; i < 4; ++i) {
        auto& signal = *signals.emplace_back(std::make_unique<asio::cancellation_signal>());
        asio::co_spawn(io_, work(pool, i),
                       asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { ++ended; }));
      }
      io_.restart();
      // Each call runs at most one handler and waits up to two seconds for it. At step 0 the
      // signals fire before the loop has run anything.
      for (int s = 0; s < step && ended < 4; ++s) io_.run_one_for(std::chrono::seconds(2));
      for (auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
      // Returns early when no work is left; the five seconds only limit a round that hangs.
      io_.run_for(std::chrono::seconds(5));
      EXPECT_EQ(ended, 4) << "pool size " << size << ", step " << step;
      ExpectPoolWhole(io_, *pool);
      // Stops at the first bad round, so that the output names the size and step that caused it.
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "pool size " << size << ", cancelled at step " << step;
        return;
      }
    }
  }
}

TEST(PgPoolTest, BadConnectionSettings) {
  asio::io_context io;
  auto unparsable = Pool::Create(io.get_executor(), PoolOptions{"postgresql://[::1", 1});
  ASSERT_FALSE(unparsable);
  // Searching backwards from position 0 can match only at the start, which makes this a test for
  // the prefix.
  EXPECT_EQ(unparsable.error().Message().rfind("cannot parse DATABASE_URL: ", 0), 0u);

  // libpq quotes what it refuses, or the whole URL: the password never shows in the error.
  for (const char* url : {"postgresql://orlane:hun%zzter@db/orlane", "postgresql://orlane:hun%00ter@db/orlane",
                          "postgresql://orlane:hu\"n%zzter@db/orlane", "postgresql://orlane:hunter@[::1/orlane"}) {
    auto refused = Pool::Create(io.get_executor(), PoolOptions{url, 1});
    ASSERT_FALSE(refused) << url;
    const std::string& message = refused.error().Message();
    EXPECT_EQ(message.rfind("cannot parse DATABASE_URL: ", 0), 0u) << message;
    // All four passwords end in these three letters, so a message that hides only the part before
    // the refused escape or the quote is caught too.
    EXPECT_EQ(message.find("ter"), std::string::npos) << message;
  }

  // These settings can be parsed, so the pool is created and the failure appears only with the
  // first statement.
  auto unreachable = Pool::Create(io.get_executor(), PoolOptions{"host=127.0.0.1 port=1 connect_timeout=5", 1});
  ASSERT_TRUE(unreachable);
  auto query = RunCoroutine(io, (*unreachable)->Query("select 1"));
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().Message().rfind("failed to connect to database: ", 0), 0u) << query.error().Message();
}

}  // namespace
}  // namespace orlane::database::pg
