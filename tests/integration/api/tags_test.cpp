// Tags on servers through the operators' routes, behind the real HTTP server and a real
// database: one server's tags, the bulk change (all or nothing), the fleet's tags and the tag
// filter of the server list.

#include "api/ui/tags.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "api/common/context.h"
#include "api/ui/server.h"
#include "support/served_routes.h"

namespace orlane::api::ui {
namespace {

// Sends tag changes and reads through HTTP to four servers, a to d, and compares the answers with
// exact JSON. The fixture adds the servers, mounts the tag routes and the server list on the
// management router, and only then starts serving. The tests write tags with PUT, for one server
// or in bulk, and read them back with separate GET requests, so a refused change that was partly
// stored would show. Where a state can't be reached through these routes, such as package counters
// or a deleted server, the tests use SQL on the same database.
class TagsTest : public orlane::testing::ServedRoutesTest {
 protected:
  void SetUp() override {
    ServedRoutesTest::SetUp();
    // The host names run from host-a to host-d, so host name order equals id order; the expected
    // id strings below, such as "abc", rely on that.
    for (const char* id : {"a", "b", "c", "d"}) AddServer(id, {.hostname = std::string("host-") + id});
    const common::Services services = Services();
    http::Router& management = Management();
    management.Handle("GET", "/server", getServerList(services));
    http::Router& server = management.Mount("/server/{machineId}");
    // Only the routes with a machine id in the path go through this step. The fleet routes are
    // registered without it, and the bulk change names its servers in the request body.
    server.Use(common::WithServer(pool_));
    server.Handle("GET", "/tags", GetServerTagsOf(services));
    server.Handle("PUT", "/tags", ChangeServerTags(services));
    management.Handle("GET", "/tags", GetFleetTagsOf(services));
    management.Handle("PUT", "/tags", ChangeFleetTags(services));
    Serve();
  }
  // Drops the status, so a failed request shows up as a body that differs from the expected list.
  std::string Tags(const std::string& id) { return Call("GET", "/api/management/server/" + id + "/tags").body; }
};

TEST_F(TagsTest, OneServersTagsAreSetReplacedAndRemoved) {
  // The request gives role before env and the answer has env first: the order of the request is
  // not kept.
  auto set = Call("PUT", "/api/management/server/a/tags",
                  R"({"set":[{"key":"role","value":"web"},{"key":"env","value":"prod"}]})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, R"([{"key":"env","value":"prod"},{"key":"role","value":"web"}])"
                      "\n");
  // Three things at once: env is replaced instead of added, role is removed, and removing a key
  // the server lacks is no error. The value holds an equals sign and quotes, which must come back
  // escaped the same way.
  auto changed = Call("PUT", "/api/management/server/a/tags",
                      R"({"set":[{"key":"env","value":"staging = \"eu\""}],"remove":["role","absent"]})");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, R"([{"key":"env","value":"staging = \"eu\""}])"
                          "\n");
  EXPECT_EQ(Tags("b"), "[]\n");
  EXPECT_EQ(Call("GET", "/api/management/server/nobody/tags").status, 404);
}

TEST_F(TagsTest, RefusedChangesLeaveTheTagsAlone) {
  Call("PUT", "/api/management/server/a/tags", R"({"set":[{"key":"env","value":"prod"}]})");
  std::string many;  // 31 tags: one more fits, two more do not
  // Builds k0 to k30, with a comma before each entry but the first. The PUT below is asserted
  // because the limit case needs exactly these 31 tags in place.
  for (int i = 0; i < 31; ++i)
    many += std::string(i ? "," : "") + R"({"key":"k)" + std::to_string(i) + R"(","value":"v"})";
  ASSERT_EQ(Call("PUT", "/api/management/server/b/tags", R"({"set":[)" + many + "]}").status, 200);
  const std::string b_before = Tags("b");

  struct Case {
    std::string server;
    std::string body;
    // Searched for in the raw answer, so quotes inside it are written in their JSON-escaped form.
    std::string message;
  };
  // One character over the limit of 63, as the value of 256 below is one over 255.
  const std::string long_key(64, 'k');
  const Case cases[] = {
      {"a", "{", "Invalid tag change"},
      {"a", R"({"set":[{"key":"bad key","value":"x"}]})", R"(invalid tag key \"bad key\")"},
      {"a", R"({"set":[{"key":")" + long_key + R"(","value":"x"}]})", "1 to 63 characters"},
      {"a", R"({"set":[{"key":"k","value":""}]})", "1 to 255 characters"},
      {"a", R"({"set":[{"key":"k","value":")" + std::string(256, 'v') + R"("}]})", "1 to 255 characters"},
      {"a", R"({"set":[{"key":"k","value":"a\nb"}]})", "control characters"},
      {"a", R"({"set":[{"key":"k","value":"a\u0085b"}]})", "control characters"},
      {"a", R"({"set":[{"key":"k","value":"1"},{"key":"k","value":"2"}]})", "is set twice"},
      {"a", R"({"set":[{"key":"env","value":"x"}],"remove":["env"]})", "both set and removed"},
      {"a", R"({"remove":["no/slash"]})", "invalid tag key"},
      {"b", R"({"set":[{"key":"x1","value":"v"},{"key":"x2","value":"v"}]})", "would have more than 32 tags"},
  };
  for (const Case& c : cases) {
    auto answer = Call("PUT", "/api/management/server/" + c.server + "/tags", c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_NE(answer.body.find(c.message), std::string::npos) << c.body << " -> " << answer.body;
  }
  EXPECT_EQ(Tags("a"), R"([{"key":"env","value":"prod"}])"
                       "\n");
  // The tag k0 is already among b's 31, so the change after this adds only x and ends at exactly
  // 32, the most allowed.
  EXPECT_EQ(Tags("b"), b_before);
  // Replacing a value does not count as one more tag.
  EXPECT_EQ(
      Call("PUT", "/api/management/server/b/tags", R"({"set":[{"key":"k0","value":"w"},{"key":"x","value":"v"}]})")
          .status,
      200);
}

TEST_F(TagsTest, ABulkChangeIsAllOrNothing) {
  Call("PUT", "/api/management/server/a/tags", R"({"set":[{"key":"old","value":"1"},{"key":"env","value":"dev"}]})");
  // The unknown id stands between two known ones, and a holds both a tag to replace and one to
  // remove, so a change applied to some of the servers would be visible.
  auto unknown = Call("PUT", "/api/management/tags",
                      R"({"machineIds":["a","ghost","b"],"set":[{"key":"env","value":"prod"}],"remove":["old"]})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body.find("unknown servers: ghost"), std::string::npos) << unknown.body;
  // Servers without tags are left out of the fleet's answer: b, c and d do not appear.
  EXPECT_EQ(Call("GET", "/api/management/tags").body, R"({"a":{"env":"dev","old":"1"}})"
                                                      "\n");
  EXPECT_EQ(Call("PUT", "/api/management/tags", R"({"machineIds":[],"set":[{"key":"env","value":"prod"}]})").status,
            400);

  auto done = Call("PUT", "/api/management/tags",
                   R"({"machineIds":["a","b","c"],"set":[{"key":"env","value":"prod"},{"key":"site","value":"fra"}],)"
                   R"("remove":["old"]})");
  EXPECT_EQ(done.status, 204) << done.body;
  EXPECT_EQ(Call("GET", "/api/management/tags").body,
            R"({"a":{"env":"prod","site":"fra"},"b":{"env":"prod","site":"fra"},"c":{"env":"prod","site":"fra"}})"
            "\n");
  // An id given twice is changed once.
  auto repeated = Call("PUT", "/api/management/tags",
                       R"({"machineIds":["a","b","a"],"set":[{"key":"env","value":"dev"}],"remove":["site"]})");
  EXPECT_EQ(repeated.status, 204) << repeated.body;
  EXPECT_EQ(Call("GET", "/api/management/tags").body,
            R"({"a":{"env":"dev"},"b":{"env":"dev"},"c":{"env":"prod","site":"fra"}})"
            "\n");
  // A server's tags go with it.
  Sql("delete from servers where machine_id = 'c'");
  // Counted in the table itself, because a deleted server can no longer be asked for its tags by
  // id.
  EXPECT_EQ(db_.Scalar("select count(*) from server_tags where server_id = 'c'"), "0");
}

TEST_F(TagsTest, TheServerListFiltersByEveryTagGiven) {
  // Taken before any tag exists, so the later comparisons also prove that tags add nothing to an
  // entry.
  const std::string unfiltered = Call("GET", "/api/management/server").body;
  Call("PUT", "/api/management/tags", R"({"machineIds":["a","b","c"],"set":[{"key":"env","value":"prod"}]})");
  Call("PUT", "/api/management/tags", R"({"machineIds":["a","d"],"set":[{"key":"role","value":"web=1 & 2"}]})");
  // Without a filter the answer is the plain list's, byte for byte, tags or not.
  EXPECT_EQ(Call("GET", "/api/management/server").body, unfiltered);

  // Gives the ids run together in the answer's order, or the status as text when it is not 200. An
  // empty string therefore means a successful answer with no servers.
  auto ids = [&](const std::string& query) {
    auto answer = Call("GET", "/api/management/server?" + query);
    if (answer.status != 200) return std::to_string(answer.status);
    std::string found;
    for (std::size_t at = 0; (at = answer.body.find("\"machineId\":\"", at)) != std::string::npos;) {
      // 13 is the length of "machineId":" with its quotes and colon, which puts the position on
      // the first character of the id.
      at += 13;
      found += answer.body.substr(at, answer.body.find('"', at) - at);
    }
    return found;
  };
  EXPECT_EQ(ids("tag=env%3Dprod"), "abc");
  // Both tags must match: a, b, c and a, d share only a. The value itself contains an equals sign,
  // so only the first one ends the key, and a plus sign stands for a space just as %20 does.
  EXPECT_EQ(ids("tag=env%3Dprod&tag=role%3Dweb%3D1+%26+2"), "a");
  EXPECT_EQ(ids("tag=role%3Dweb%3D1%20%26%202"), "ad");
  EXPECT_EQ(ids("tag=env%3Dstaging"), "");
  // A filter without an equals sign, one with a bad key and one with a broken percent escape are
  // refused, whereas the unknown value above simply matches nothing.
  EXPECT_EQ(ids("tag=env"), "400");
  EXPECT_EQ(ids("tag=bad%20key%3Dx"), "400");
  EXPECT_EQ(ids("tag=env%3Dprod%ZZ"), "400");
  // A filtered entry is the plain list's entry.
  const std::string a_entry = unfiltered.substr(1, unfiltered.find("},{") + 1 - 1);
  // The entry is cut from after the opening bracket through its closing brace: in "[{x},{" the
  // separator is at 3, and three characters from 1 give "{x}".
  EXPECT_NE(Call("GET", "/api/management/server?tag=role%3Dweb%3D1%20%26%202").body.find(a_entry), std::string::npos);

  // Tagged and compressed as the whole list is: asked again with its tag, it is not sent again.
  const std::string prod = "/api/management/server?tag=env%3Dprod";
  const test::HttpAnswer filtered = Call("GET", prod);
  const std::string etag(filtered.headers.Get("ETag"));
  ASSERT_FALSE(etag.empty());
  const test::HttpAnswer again = test::Fetch(http_->Port(), "GET", prod, {"If-None-Match: " + etag});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
}

TEST_F(TagsTest, TheFilteredListWithStatisticsHasTheCountersOfTheServersWithPackages) {
  Call("PUT", "/api/management/tags", R"({"machineIds":["a","b","c"],"set":[{"key":"env","value":"prod"}]})");
  Call("PUT", "/api/management/tags", R"({"machineIds":["c","d"],"set":[{"key":"role","value":"web"}]})");
  // b has no packages; d has packages but not the tag.
  Sql("update package_stats set package_count = 7, update_count = 2, installed_count = 5, auto_installed_count = 1, "
      "available_count = 2 where server_id in ('a', 'c', 'd')");
  const std::string stats =
      R"("packageStats":{"updateCount":2,"installedCount":5,"autoInstalledCount":1,"availableCount":2})";
  // The machine ids in the answer's order, each followed by + with those counters, - without.
  auto entries = [&](const std::string& query) {
    auto answer = Call("GET", "/api/management/server?" + query);
    EXPECT_EQ(answer.status, 200) << query;
    const std::string key = "\"machineId\":\"";
    std::string found;
    for (std::size_t at = answer.body.find(key); at != std::string::npos;) {
      at += key.size();
      const std::size_t next = answer.body.find(key, at);
      // Runs from this id up to the next machineId key, or to the end of the answer for the last
      // server, so counters found in it belong to this id.
      const std::string entry = answer.body.substr(at, next == std::string::npos ? std::string::npos : next - at);
      found += entry.substr(0, entry.find('"')) + (entry.find(stats) != std::string::npos ? "+" : "-");
      at = next;
    }
    return found;
  };
  EXPECT_EQ(entries("with-stats&tag=env%3Dprod"), "a+c+");
  // The parameter counts as given even with an empty value, and its place in the query does not
  // matter.
  EXPECT_EQ(entries("tag=env%3Dprod&with-stats="), "a+c+");
  EXPECT_EQ(entries("with-stats&tag=env%3Dprod&tag=role%3Dweb"), "c+");
  EXPECT_EQ(entries("with-stats&tag=site%3Dfra"), "");
  // Without with-stats the filtered entries carry no counters.
  EXPECT_EQ(entries("tag=env%3Dprod"), "a-b-c-");
}

}  // namespace
}  // namespace orlane::api::ui
