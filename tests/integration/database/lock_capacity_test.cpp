#include "database/lock_capacity.h"

#include <gtest/gtest.h>

#include <string>

#include "database/migrate.h"
#include "store_fixture.h"
#include "support/log_capture.h"
#include "support/test_database.h"

namespace orlane::database {
namespace {

namespace asio = boost::asio;

// The warning logged at start for a fleet of `servers` on the cluster at `clusterUrl`.
std::vector<std::string> WarningsFor(const std::string& cluster_url, int servers) {
  testing::TestDatabase db(cluster_url);
  asio::io_context io;
  auto pool = testing::RunCoroutine(io, SetupDatabase(io.get_executor(), pg::PoolOptions{db.ConnectionString(), 2}));
  EXPECT_TRUE(pool) << pool.error().Message();
  if (!pool) return {};
  InsertManyServers(db, servers);
  test::LogCapture log(logging::Level::Warn);
  testing::RunCoroutine(io, WarnWhenTheLockTableLimitsTheFleet(**pool));
  return log.Lines();
}

TEST(LockCapacityTest, WarnsOnceTheFleetNearlyFillsTheLockTableOfABackup) {
  testing::OwnCluster small(kSmallLockTable);
  ASSERT_FALSE(small.Url().empty());

  auto nearly_full = WarningsFor(small.Url(), 60);
  ASSERT_EQ(nearly_full.size(), 1u);
  for (const char* part :
       {"msg=\"PostgreSQL's lock table limits backups of this fleet\"", "setting=max_locks_per_transaction", "value=20",
        "servers_a_backup_can_lock=", "servers=60"}) {
    EXPECT_NE(nearly_full[0].find(part), std::string::npos) << part << " in " << nearly_full[0];
  }
  // The data points' day tables take their share of the lock table too.
  EXPECT_TRUE(WarningsFor(small.Url(), 10).empty());
  EXPECT_TRUE(WarningsFor(testing::TestClusterUrl(), 60).empty()) << "the default settings hold thousands";
}

}  // namespace
}  // namespace orlane::database
