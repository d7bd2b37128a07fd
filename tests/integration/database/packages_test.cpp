/*
 * Checks how a server's package list is replaced, counted, listed and searched, using the
 * fixture's connection pool on a PostgreSQL database. Most tests add a server, store a list with
 * ReplacePackages and read it back as comma-joined names. A replacement has to keep three places
 * in agreement: the packages rows, last_reported on the server and the counters in package_stats.
 * The two concurrency tests hold a transaction open, watch pg_stat_activity until the other
 * coroutines wait for a lock, then release it and check which figures remain. The JSON test at the
 * end needs no database.
 */
#include "database/packages.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "database/package_stats.h"
#include "store_fixture.h"
#include "support/time_limits.h"

namespace orlane::database {
namespace {

namespace asio = boost::asio;

// The update flag is stored as given and not derived from the versions: an installed package gets
// "0" against the default "1" even when update is false. A package that is not installed has no
// InstalledVersion set, which the JSON test needs.
Package Pkg(const std::string& name, bool installed, bool update, std::string version = "1") {
  Package p;
  p.Name = name;
  p.MostRecentVersion = version;
  p.IsInstalled = installed;
  p.HasUpdate = update;
  if (installed) p.InstalledVersion = "0";
  return p;
}

// Unsorted, the result keeps the order of the query, so a comparison also checks the ordering;
// sorted is for results whose order is not under test. An empty list gives an empty string.
std::string Names(const std::vector<Package>& packages, bool sorted = false) {
  std::vector<std::string> names;
  for (const auto& p : packages) names.push_back(p.Name);
  if (sorted) std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

using PackagesTest = StoreTest;

// The pending updates go from none to 3, to 5, to 5 again and to 0. NewUpdates is expected only
// for the first two steps, because it tells of a rise over the previous count and not of updates
// being there.
TEST_F(PackagesTest, ReplacementCountsUpdatesAndFlagsOnlyARise) {
  Server server = AddServer("m1");
  std::vector<Package> three = {Pkg("a", true, true), Pkg("b", true, true), Pkg("c", true, true),
                                Pkg("gone", false, false)};
  auto first = Run(ReplacePackages(*pool_, server, three));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->NewUpdates);

  // One call has to change, add and delete rows: a has a newer version, d, e and f are new, and
  // gone is no longer listed.
  std::vector<Package> five = {Pkg("a", true, true, "2"), Pkg("b", true, true), Pkg("c", true, true),
                               Pkg("d", true, true),      Pkg("e", true, true), Pkg("f", false, false)};
  auto second = Run(ReplacePackages(*pool_, server, five));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->NewUpdates);
  EXPECT_EQ(Names(second->Updates, true), "a,b,c,d,e");
  // The call also writes the new count into the caller's record; the stored row is checked
  // separately below.
  EXPECT_EQ(server.LastReported, 5);

  auto again = Run(ReplacePackages(*pool_, server, five));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->NewUpdates);
  EXPECT_EQ(again->Updates.size(), 5u);
  EXPECT_EQ((**Run(GetServer(*pool_, "m1"))).LastReported, 5);

  auto installed = Run(GetInstalledPackages(*pool_, server));
  EXPECT_EQ(Names(*installed), "a,b,c,d,e");
  EXPECT_EQ((*installed)[0].MostRecentVersion, "2");  // kept its row, took the new values
  auto available = Run(GetAvailablePackages(*pool_, server, "", 10));
  EXPECT_EQ(Names(*available), "f");  // "gone" was deleted

  // An empty list is a valid report: it removes the stored packages and sets the count to 0.
  auto emptied = Run(ReplacePackages(*pool_, server, {}));
  ASSERT_TRUE(emptied);
  EXPECT_FALSE(emptied->NewUpdates);
  EXPECT_TRUE(emptied->Updates.empty());
  EXPECT_EQ((**Run(GetServer(*pool_, "m1"))).LastReported, 0);
  EXPECT_TRUE(Run(GetInstalledPackages(*pool_, server))->empty());
}

TEST_F(PackagesTest, FailedReplacementLeavesEverythingAsItWas) {
  Server server = AddServer("m1");
  ASSERT_TRUE(Run(ReplacePackages(*pool_, server, {Pkg("keep", true, true)})));
  auto duplicate = Run(ReplacePackages(*pool_, server, {Pkg("x", true, true), Pkg("x", true, false)}));
  ASSERT_FALSE(duplicate);
  // 21000 is PostgreSQL's cardinality violation, raised for instance when one INSERT ... ON
  // CONFLICT DO UPDATE would change the same row twice.
  EXPECT_EQ(duplicate.error().DatabaseFields()->code, "21000");
  EXPECT_EQ(Names(*Run(GetInstalledPackages(*pool_, server))), "keep");
  EXPECT_EQ((**Run(GetServer(*pool_, "m1"))).LastReported, 1);

  // A machine without a row in servers must give an error, not packages that belong to nobody.
  Server ghost = server;
  ghost.MachineId = "no-such-machine";
  EXPECT_FALSE(Run(ReplacePackages(*pool_, ghost, {Pkg("x", true, true)})));
}

TEST_F(PackagesTest, ReplacementWithAnOldRecordChangesOnlyLastReported) {
  // This record is taken before the four changes below and keeps the old values. If the
  // replacement wrote the whole record back, hostname, settings and online state would all be
  // undone.
  Server stale = AddServer("m1", {.hostname = "web"});
  ASSERT_TRUE(Run(SetAutoUpdate(*pool_, "m1", false)));
  ASSERT_TRUE(Run(SetOnline(*pool_, "m1", false)));
  ASSERT_TRUE(Run(UpdateSystemInfo(*pool_, "m1", "renamed", 4096, 99)));
  ASSERT_TRUE(Run(UpdateServerSettings(*pool_, "m1", "front", 3, 1.5f)));

  ASSERT_TRUE(Run(ReplacePackages(*pool_, stale, {Pkg("vim", true, true)})));
  Server now = **Run(GetServer(*pool_, "m1"));
  EXPECT_FALSE(now.AutoUpdate);
  EXPECT_FALSE(now.IsOnline);
  EXPECT_EQ(now.Hostname, "renamed");
  EXPECT_EQ(now.Ram, 4096u);
  EXPECT_EQ(now.Uptime, 99u);
  EXPECT_EQ(now.ServerName, "front");
  EXPECT_EQ(now.LastReported, 1);
  EXPECT_EQ(stale.LastReported, 1);
}

// The lists differ in length and in pending updates, 1 for a,b and 2 for c,d,e, so a mixture of
// both would show. Either replacement may come last, and the checks accept both outcomes.
TEST_F(PackagesTest, ConcurrentReplacementsOfOneMachineKeepOneListWhole) {
  Server server = AddServer("m1");
  ASSERT_TRUE(Run(ReplacePackages(*pool_, server, {Pkg("old", true, false)})));
  const std::vector<Package> first = {Pkg("a", true, true), Pkg("b", true, false)};
  const std::vector<Package> second = {Pkg("c", true, true), Pkg("d", true, true), Pkg("e", true, false)};

  Run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    // Holding the server's row lets both replacements get under way and then wait for it.
    auto holder = co_await pool_->Begin();
    EXPECT_TRUE(holder);
    if (!holder) co_return;
    // This is the row lock an ordinary UPDATE takes. It conflicts with itself but lets the key
    // share locks of foreign key checks through.
    EXPECT_TRUE(co_await holder->Query("select 1 from servers where machine_id = 'm1' for no key update"));
    int finished = 0;
    // A coroutine lambda reaches its captures through the closure object, so the closure is a
    // named local that has to outlive both detached runs.
    auto replace = [&](const std::vector<Package>& list) -> asio::awaitable<void> {
      // ReplacePackages writes LastReported into the record it is given, so each run gets its own
      // copy.
      Server copy = server;
      auto replaced = co_await ReplacePackages(*pool_, copy, list);
      EXPECT_TRUE(replaced) << replaced.error().Message();
      ++finished;
    };
    asio::co_spawn(executor, replace(first), asio::detached);
    asio::co_spawn(executor, replace(second), asio::detached);
    std::string waiting;
    // Up to 400 turns of 25 ms give the replacements about ten seconds to reach the lock.
    for (int i = 0; i < 400 && waiting != "2"; ++i) {
      pause.expires_after(std::chrono::milliseconds(25));
      co_await pause.async_wait(asio::use_awaitable);
      // The pool needs room for four connections here: the holder, the two waiting replacements
      // and this query.
      auto count = co_await pool_->Query(
          "select count(*) as n from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock'");
      waiting = count ? std::string((*count)[0].Text("n")) : "";
    }
    EXPECT_EQ(waiting, "2") << "both replacements should wait for the held row";
    // Ending the transaction frees the row; the holder changed nothing, so there is nothing to
    // keep.
    EXPECT_TRUE(co_await holder->Rollback());
    EXPECT_TRUE(co_await test::AsyncWaitUntil([&] { return finished == 2; }))
        << finished << " of 2 replacements finished";
  }());

  // One statement reads all three places from a single snapshot. For a,b the counters read "2/1",
  // two packages with one update; for c,d,e they read "3/2".
  auto stored = Run(pool_->Query(
      "select string_agg(name, ',' order by name) as names, "
      "(select last_reported from servers where machine_id = 'm1') as reported, "
      "(select package_count || '/' || update_count from package_stats where server_id = 'm1') as counters "
      "from packages where server_id = 'm1'"));
  ASSERT_TRUE(stored) << stored.error().Message();
  const std::string names((*stored)[0].Text("names"));
  const std::string reported((*stored)[0].Text("reported"));
  const std::string counters((*stored)[0].Text("counters"));
  EXPECT_TRUE((names == "a,b" && reported == "1") || (names == "c,d,e" && reported == "2"))
      << names << " with " << reported << " pending updates";
  // The counters are those of the list that won.
  EXPECT_EQ(counters, names == "a,b" ? "2/1" : "3/2");
}

// Servers of an earlier release's database get their counters at start, while another instance
// may already be replacing the packages of one of them: the count must not put back figures
// read before that replacement committed.
TEST_F(PackagesTest, CountingAtStartKeepsWhatAConcurrentReplacementCounted) {
  Server server = AddServer("m1");
  ASSERT_TRUE(Run(ReplacePackages(*pool_, server, {Pkg("old", true, false)})));
  // Without its counters row the server looks like one that was never counted, while the package
  // old stays stored.
  Sql("delete from package_stats where server_id = 'm1'");

  Run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    // A replacement that has stored its list and its counters and not yet committed.
    auto replacement = co_await pool_->Begin();
    EXPECT_TRUE(replacement);
    if (!replacement) co_return;
    EXPECT_TRUE(co_await replacement->Query("select 1 from servers where machine_id = 'm1' for no key update"));
    EXPECT_TRUE(co_await replacement->Query(
        "insert into packages (name, most_recent_version, has_update, is_auto_installed, is_installed, server_id) "
        "values ('new', '2', true, false, true, 'm1')"));
    // The counters are written inside the open transaction, and the returned number is that of
    // pending updates: 1, for new.
    auto updates = co_await RecountPackages(*replacement, "m1");
    EXPECT_TRUE(updates && *updates == 1);

    bool counted = false;
    auto count_at_start = [&]() -> asio::awaitable<void> {
      auto uncounted = co_await CountPackagesOfUncountedServers(*pool_);
      EXPECT_TRUE(uncounted) << uncounted.error().Message();
      counted = true;
    };
    asio::co_spawn(executor, count_at_start(), asio::detached);
    std::string waiting;
    // The loop also ends on counted, since a count that finished without waiting would never show
    // up as a lock wait.
    for (int i = 0; i < 400 && waiting != "1" && !counted; ++i) {
      pause.expires_after(std::chrono::milliseconds(25));
      co_await pause.async_wait(asio::use_awaitable);
      auto count = co_await pool_->Query(
          "select count(*) as n from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock'");
      waiting = count ? std::string((*count)[0].Text("n")) : "";
    }
    EXPECT_EQ(waiting, "1") << "the count should wait for the replacement's counters";
    EXPECT_TRUE(co_await replacement->Commit());
    EXPECT_TRUE(co_await test::AsyncWaitUntil([&] { return counted; })) << "the count did not finish";
  }());

  // Both old and new are stored and installed and only new has an update, hence 2/1/2. Figures
  // read before the commit would have been 1/0/1.
  EXPECT_EQ(db_.Scalar("select package_count || '/' || update_count || '/' || installed_count from package_stats "
                       "where server_id = 'm1'"),
            "2/1/2");
}

TEST_F(PackagesTest, SearchesAndOrderings) {
  Server server = AddServer("m1");
  std::vector<Package> list = {Pkg("nginx", false, false),   Pkg("nginx-full", false, false),
                               Pkg("apache2", false, false), Pkg("$weird", false, false),
                               Pkg("zsh", true, false),      Pkg("bash", true, true),
                               Pkg("vim", true, true),       Pkg("curl", true, false)};
  list[3].Name = "$Weird";
  ASSERT_TRUE(Run(ReplacePackages(*pool_, server, list)));
  // Packages with updates come first, then the others, each group by name.
  EXPECT_EQ(Names(*Run(GetInstalledPackages(*pool_, server))), "bash,vim,curl,zsh");
  // The search term ranks and does not filter: the exact name leads, the longer name that starts
  // with it follows, and apache2 comes last without matching. $Weird is absent although the limit
  // of 10 leaves room.
  EXPECT_EQ(Names(*Run(GetAvailablePackages(*pool_, server, "nginx", 10))), "nginx,nginx-full,apache2");
  // With no search term the order is by name, and the limit of 2 cuts off nginx-full.
  EXPECT_EQ(Names(*Run(GetAvailablePackages(*pool_, server, "", 2))), "apache2,nginx");
  EXPECT_EQ(Names(*Run(GetPackagesWithUpdates(*pool_, "m1")), true), "bash,vim");
}

TEST(PackageJsonTest, InstalledVersionIsLeftOutWhenAbsent) {
  Package p = Pkg("a<b", false, false);
  EXPECT_EQ(util::ToJson(p),
            "{\"name\":\"a\\u003cb\",\"mostRecentVersion\":\"1\",\"hasUpdate\":false,\"isAutoInstalled\":false,"
            "\"isInstalled\":false,\"summary\":\"\",\"source\":\"\",\"architecture\":\"\"}\n");
  // Keys match without regard to case, unknown keys are skipped, and fields missing from the input
  // do not make the read fail.
  auto read = util::ParseJson<Package>(
      R"({"NAME":"vim","installedVersion":"9","mostRecentVersion":"9.1","hasUpdate":true,"unknown":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Name, "vim");
  EXPECT_EQ(read->InstalledVersion, "9");
  EXPECT_TRUE(read->HasUpdate);
}

}  // namespace
}  // namespace orlane::database
