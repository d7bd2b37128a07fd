#include <gtest/gtest.h>

#include <algorithm>

#include "database/packages.h"
#include "store_fixture.h"

namespace orlane::database {
namespace {

Package Pkg(const std::string& name, bool installed, bool update, std::string version = "1") {
  Package p;
  p.Name = name;
  p.MostRecentVersion = version;
  p.IsInstalled = installed;
  p.HasUpdate = update;
  if (installed) p.InstalledVersion = "0";
  return p;
}

std::string Names(const std::vector<Package>& packages, bool sorted = false) {
  std::vector<std::string> names;
  for (const auto& p : packages) names.push_back(p.Name);
  if (sorted) std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

using PackagesTest = StoreTest;

TEST_F(PackagesTest, ReplacementCountsUpdatesAndFlagsOnlyARise) {
  Server server = AddServer("m1");
  std::vector<Package> three = {Pkg("a", true, true), Pkg("b", true, true), Pkg("c", true, true),
                                Pkg("gone", false, false)};
  auto first = Run(ReplacePackages(*pool_, server, three));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->NewUpdates);

  std::vector<Package> five = {Pkg("a", true, true, "2"), Pkg("b", true, true), Pkg("c", true, true),
                               Pkg("d", true, true), Pkg("e", true, true), Pkg("f", false, false)};
  auto second = Run(ReplacePackages(*pool_, server, five));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->NewUpdates);
  EXPECT_EQ(Names(second->Updates, true), "a,b,c,d,e");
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
  EXPECT_EQ(duplicate.error().DatabaseFields()->code, "21000");
  EXPECT_EQ(Names(*Run(GetInstalledPackages(*pool_, server))), "keep");
  EXPECT_EQ((**Run(GetServer(*pool_, "m1"))).LastReported, 1);

  Server ghost = server;
  ghost.MachineId = "no-such-machine";
  EXPECT_FALSE(Run(ReplacePackages(*pool_, ghost, {Pkg("x", true, true)})));
}

TEST_F(PackagesTest, SearchesAndOrderings) {
  Server server = AddServer("m1");
  std::vector<Package> list = {Pkg("nginx", false, false),   Pkg("nginx-full", false, false),
                               Pkg("apache2", false, false), Pkg("$weird", false, false),
                               Pkg("zsh", true, false),      Pkg("bash", true, true),
                               Pkg("vim", true, true),       Pkg("curl", true, false)};
  list[3].Name = "$Weird";
  ASSERT_TRUE(Run(ReplacePackages(*pool_, server, list)));
  EXPECT_EQ(Names(*Run(GetInstalledPackages(*pool_, server))), "bash,vim,curl,zsh");
  EXPECT_EQ(Names(*Run(GetAvailablePackages(*pool_, server, "nginx", 10))), "nginx,nginx-full,apache2");
  EXPECT_EQ(Names(*Run(GetAvailablePackages(*pool_, server, "", 2))), "apache2,nginx");
  EXPECT_EQ(Names(*Run(GetPackagesWithUpdates(*pool_, "m1")), true), "bash,vim");
}

TEST(PackageJsonTest, InstalledVersionIsLeftOutWhenAbsent) {
  Package p = Pkg("a<b", false, false);
  EXPECT_EQ(util::ToJson(p),
            "{\"name\":\"a\\u003cb\",\"mostRecentVersion\":\"1\",\"hasUpdate\":false,\"isAutoInstalled\":false,"
            "\"isInstalled\":false,\"summary\":\"\",\"source\":\"\",\"architecture\":\"\"}\n");
  auto read = util::ParseJson<Package>(
      R"({"NAME":"vim","installedVersion":"9","mostRecentVersion":"9.1","hasUpdate":true,"unknown":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Name, "vim");
  EXPECT_EQ(read->InstalledVersion, "9");
  EXPECT_TRUE(read->HasUpdate);
}

}  // namespace
}  // namespace orlane::database
