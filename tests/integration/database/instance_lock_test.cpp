// Instances of the server on one database: the start of one resets only the package work that
// stopped instances left behind, never the work that a running one is doing.

#include "database/instance_lock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "database/servers.h"
#include "store_fixture.h"
#include "support/log_capture.h"
#include "support/time_limits.h"

namespace orlane::database {
namespace {

namespace asio = boost::asio;

// Another instance of the server: a pool of its own on the same database, holding its lock, on
// an event loop and thread of its own (its lock keeps that loop busy for as long as it lives).
class Instance {
 public:
  explicit Instance(const std::string& conninfo) : thread_([this] { io_.run(); }) {
    auto pool = pg::Pool::Create(io_.get_executor(), {conninfo, 2});
    if (!pool) throw std::runtime_error(pool.error().Message());
    pool_ = *pool;
    auto lock = On(TakeInstanceLock(pool_));
    if (!lock) throw std::runtime_error(lock.error().Message());
    lock_ = *lock;
  }
  ~Instance() {
    if (lock_) lock_->Release();
    work_.reset();
    thread_.join();
  }

  const std::string& Id() const { return pool_->Instance(); }

  void MarkWork(const std::string& machine_id, PackageStatus status) {
    Server server;
    server.MachineId = machine_id;
    util::Status set = On(SetPackageStatus(*pool_, server, status, pool_->Instance()));
    if (!set) throw std::runtime_error(set.error().Message());
  }

  void Stop() {
    lock_->Release();
    lock_.reset();
  }

 private:
  // Runs the coroutine on this instance's loop and waits for its value.
  template <class T>
  T On(asio::awaitable<T> coroutine) {
    std::optional<T> out;
    auto keep = [](asio::awaitable<T> c, std::optional<T>& to) -> asio::awaitable<void> {
      to.emplace(co_await std::move(c));
    };
    asio::co_spawn(io_, keep(std::move(coroutine), out), asio::use_future).get();
    return std::move(*out);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<KeptLock> lock_;
};

class InstanceLockTest : public orlane::testing::DatabaseTest {
 protected:
  // The backends that hold advisory locks on this database, as "pid,pid".
  std::string LockHolders() {
    return db_.Scalar(
        "select coalesce(string_agg(pid::text, ',' order by pid), '') from pg_locks where locktype = 'advisory' "
        "and granted and database = (select oid from pg_database where datname = current_database())");
  }

  // Advisory locks held on this database (tests beside this one take their own on theirs).
  int LockCount() {
    return std::stoi(
        db_.Scalar("select count(*) from pg_locks where locktype = 'advisory' and granted "
                   "and database = (select oid from pg_database where datname = current_database())"));
  }

  // Stops the instance and waits until its lock is gone.
  void Stop(Instance& instance) {
    const int before = LockCount();
    instance.Stop();
    ASSERT_TRUE(test::WaitUntil([&] { return LockCount() == before - 1; }));
  }
};

TEST_F(InstanceLockTest, AStartResetsOnlyThePackageWorkThatStoppedInstancesLeft) {
  InsertManyServers(db_, 5);
  Instance running(db_.ConnectionString());
  Instance stopped(db_.ConnectionString());
  running.MarkWork("m0", PackageStatusInstallingPackages);
  stopped.MarkWork("m1", PackageStatusUpdatingPackages);
  Sql("update servers set status = 3 where machine_id = 'm2'");  // marked by an earlier release
  running.MarkWork("m3", PackageStatusRemovingPackages);
  running.MarkWork("m3", PackageStatusNothingStarted);  // work that ended
  Stop(stopped);

  auto reset = Run(ResetPackageStatuses(*pool_));
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_THAT(*reset, ::testing::UnorderedElementsAre("m1", "m2"));
  EXPECT_EQ(db_.Scalar("select string_agg(machine_id || '=' || status || '/' || coalesce(status_owner, '-'), ' ' "
                       "order by machine_id) from servers"),
            "m0=1/" + running.Id() + " m1=0/- m2=0/- m3=0/- m4=0/-");

  // Once that instance stops too, its work counts as left behind.
  Stop(running);
  reset = Run(ResetPackageStatuses(*pool_));
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_THAT(*reset, ::testing::ElementsAre("m0"));
}

// A restart of the database ends every session: a running instance takes its lock again on a
// new one, so the start of another instance after it still leaves its work alone.
TEST_F(InstanceLockTest, AnInstanceWhoseLockSessionEndsTakesItsLockAgain) {
  test::LogCapture log;
  InsertManyServers(db_, 1);
  Instance running(db_.ConnectionString());
  running.MarkWork("m0", PackageStatusUpdatingPackages);
  const std::string first = LockHolders();
  ASSERT_FALSE(first.empty());
  db_.Scalar("select pg_terminate_backend(" + first + ")");
  ASSERT_TRUE(test::WaitUntil([&] {
    const std::string holders = LockHolders();
    return !holders.empty() && holders != first;
  }));

  auto reset = Run(ResetPackageStatuses(*pool_));
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_THAT(*reset, ::testing::IsEmpty());
  EXPECT_EQ(db_.Scalar("select status from servers where machine_id = 'm0'"), "2");
  EXPECT_EQ(log.LinesContaining("msg=\"Instance lost its lock\" instance=" + running.Id()).size(), 1u);
  EXPECT_EQ(log.LinesContaining("msg=\"Instance took its lock again\" instance=" + running.Id()).size(), 1u);
  Stop(running);
}

}  // namespace
}  // namespace orlane::database
