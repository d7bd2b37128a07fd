// Groups of servers by tag expression through the operators' routes, behind the real HTTP server
// and a real database: what each kind of expression selects, the member counts and the group's
// life from creation to deletion.

#include "api/ui/groups.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "api/common/context.h"
#include "api/ui/tags.h"
#include "support/served_routes.h"

namespace orlane::api::ui {
namespace {

// Drives the group routes over HTTP and checks the JSON answers as text. SetUp fills four servers
// and their tags, registers the handlers and only then starts serving. The tests send requests
// through Call and pick ids out of the answers with Ids and IdOf, which search for member names
// instead of parsing. Sql changes tags behind the routes' back, which shows that member counts
// come from the current tags and not from the moment a group was created.
class GroupsTest : public orlane::testing::ServedRoutesTest {
 protected:
  void SetUp() override {
    ServedRoutesTest::SetUp();
    // a: env=prod role=web, b: env=prod role=db, c: env=dev role=web, d: no tags.
    for (const char* id : {"a", "b", "c", "d"}) AddServer(id);
    // The member strings expected by the tests rest on these rows. Server d gets none, so that an
    // empty expression and a noneOf have an untagged server to select.
    Sql("insert into server_tags (server_id, key, value) values ('a', 'env', 'prod'), ('a', 'role', 'web'), "
        "('b', 'env', 'prod'), ('b', 'role', 'db'), ('c', 'env', 'dev'), ('c', 'role', 'web')");
    const common::Services services = Services();
    // Patterns are relative to this router: the tests reach "/groups" as "/api/management/groups".
    http::Router& management = Management();
    management.Handle("GET", "/groups", GetGroups(services));
    management.Handle("POST", "/groups", CreateGroupOf(services));
    management.Handle("GET", "/groups/{groupId}", GetGroupOf(services));
    management.Handle("PUT", "/groups/{groupId}", UpdateGroupOf(services));
    management.Handle("DELETE", "/groups/{groupId}", DeleteGroupOf(services));
    management.Handle("GET", "/groups/{groupId}/servers", GetGroupServers(services));
    Serve();
  }
  // The machine ids in an answer, in order.
  static std::string Ids(const std::string& body) {
    std::string found;
    // Each find starts at the value just read, so the loop moves on until no key is left; 13 is
    // the length of the searched text. Ids are joined without a separator, which stays readable
    // because each is one letter: members a and b give "ab".
    for (std::size_t at = 0; (at = body.find("\"machineId\":\"", at)) != std::string::npos;) {
      at += 13;
      found += body.substr(at, body.find('"', at) - at);
    }
    return found;
  }
  // Takes the text between the first "id": and the next comma, so the body must hold an id that is
  // not its last member. The opening quote in the search keeps "machineId" from matching.
  static std::string IdOf(const std::string& body) {
    const std::size_t at = body.find("\"id\":") + 5;
    return body.substr(at, body.find(',', at) - at);
  }
};

TEST_F(GroupsTest, ExpressionsSelectTheirMembers) {
  struct Case {
    std::string lists;  // the expression's members of the body
    // One letter for each expected server, in answer order, so its length is also the expected
    // memberCount.
    std::string members;
  };
  const Case cases[] = {
      {"", "abcd"},
      {R"("allOf":[{"key":"env","value":"prod"}])", "ab"},
      {R"("allOf":[{"key":"env","value":"prod"},{"key":"role","value":"web"}])", "a"},
      {R"("allOf":[{"key":"env","value":"prod"},{"key":"env","value":"prod"}])", "ab"},  // a repeat counts once
      {R"("allOf":[{"key":"env","value":"prod"},{"key":"env","value":"dev"}])", ""},
      {R"("anyOf":[{"key":"role","value":"web"},{"key":"role","value":"db"}])", "abc"},
      {R"("anyOf":[{"key":"role","value":"none"}])", ""},
      {R"("noneOf":[{"key":"env","value":"prod"}])", "cd"},
      {R"("allOf":[{"key":"env","value":"prod"}],"noneOf":[{"key":"role","value":"db"}])", "a"},
      {R"("anyOf":[{"key":"env","value":"dev"},{"key":"role","value":"db"}],"noneOf":[{"key":"role","value":"web"}])",
       "b"},
      {R"("allOf":[{"key":"role","value":"web"}],"anyOf":[{"key":"env","value":"prod"},{"key":"env","value":"dev"}],)"
       R"("noneOf":[{"key":"env","value":"dev"}])",
       "a"},
      // Values are compared as they are: no pattern, no case folding.
      {R"("allOf":[{"key":"env","value":"PROD"}])", ""},
      {R"("allOf":[{"key":"env","value":"%"}])", ""},
  };
  // Collects the counts in case order, as "4,2,1,2,...", to be compared with the list route in one
  // go.
  std::string expected_counts;
  std::vector<std::string> ids;
  int n = 0;
  for (const Case& c : cases) {
    // Names must differ, as a second group of the same name is refused with 409.
    const std::string name = "g" + std::to_string(n++);
    // The comma is added only when there are lists; the first case sends just {"name":"g0"}, which
    // selects every server.
    auto created = Call("POST", "/api/management/groups",
                        R"({"name":")" + name + "\"" + (c.lists.empty() ? "" : "," + c.lists) + "}");
    ASSERT_EQ(created.status, 201) << c.lists << created.body;
    // A search for "memberCount":1 would also match 10, but with four servers a count has one
    // digit.
    EXPECT_NE(created.body.find("\"memberCount\":" + std::to_string(c.members.size())), std::string::npos)
        << c.lists << " -> " << created.body;
    ids.push_back(IdOf(created.body));
    auto members = Call("GET", "/api/management/groups/" + ids.back() + "/servers");
    EXPECT_EQ(Ids(members.body), c.members) << c.lists;
    expected_counts += std::to_string(c.members.size()) + ",";
  }
  // The list gives every group's count at once (names g0 ... g12 sort as text).
  auto list = Call("GET", "/api/management/groups");
  ASSERT_EQ(list.status, 200);
  std::map<std::string, std::string> counts;
  // Reads each group's name and the count after it. The count is the last member of its object, so
  // it ends at the closing brace. Keying by name makes the order of the list irrelevant: as text,
  // g10 comes before g2.
  for (std::size_t at = 0; (at = list.body.find("\"name\":\"", at)) != std::string::npos;) {
    at += 8;
    const std::string name = list.body.substr(at, list.body.find('"', at) - at);
    const std::size_t count_at = list.body.find("\"memberCount\":", at) + 14;
    counts[name] = list.body.substr(count_at, list.body.find('}', count_at) - count_at);
  }
  std::string listed;
  // A group absent from the list adds an empty count here, which makes the comparison fail.
  for (int i = 0; i < n; ++i) listed += counts["g" + std::to_string(i)] + ",";
  EXPECT_EQ(listed, expected_counts);
  // Counts follow the tags: env=prod is left on b alone.
  Sql("delete from server_tags where server_id = 'a'");
  // ids[1] is the env=prod group, which held a and b until a lost its tags.
  EXPECT_NE(Call("GET", "/api/management/groups/" + ids[1]).body.find("\"memberCount\":1"), std::string::npos);
}

TEST_F(GroupsTest, AGroupIsCreatedChangedAndDeleted) {
  auto created = Call("POST", "/api/management/groups",
                      R"({"name":"Web servers","allOf":[{"key":"role","value":"web"},{"key":"env","value":"prod"}]})");
  ASSERT_EQ(created.status, 201);
  const std::string id = IdOf(created.body);
  // The whole body is compared, final newline included. The tags were sent with role first and
  // come back with env first; only server a carries both, hence the count of 1.
  EXPECT_EQ(created.body,
            R"({"id":)" + id +
                R"(,"name":"Web servers","allOf":[{"key":"env","value":"prod"},{"key":"role","value":"web"}],)"
                R"("anyOf":[],"noneOf":[],"memberCount":1})"
                "\n");

  struct Refusal {
    std::string body;
    int status;
    std::string message;
  };
  std::string seventeen;
  // Builds k0 to k16, with a comma before each but the first.
  for (int i = 0; i < 17; ++i)
    seventeen += std::string(i ? "," : "") + R"({"key":"k)" + std::to_string(i) + R"(","value":"v"})";
  // The first refusal needs the "Web servers" group created above. In the raw string, \t stays a
  // backslash and a letter, so JSON decoding is what puts the tab into the name.
  const Refusal refusals[] = {
      {R"({"name":"Web servers"})", 409, "a group with this name exists"},
      {R"({"name":""})", 400, "invalid group name"},
      {R"({"name":")" + std::string(101, 'n') + "\"}", 400, "invalid group name"},
      {R"({"name":"tab\there"})", 400, "invalid group name"},
      {R"({"name":"x","anyOf":[{"key":"bad key","value":"v"}]})", 400, "invalid tag key"},
      {R"({"name":"x","noneOf":[)" + seventeen + "]}", 400, "too many tags in noneOf"},
      {R"({"name":"x","allOf":{}})", 400, "Invalid group"},
  };
  for (const Refusal& r : refusals) {
    auto answer = Call("POST", "/api/management/groups", r.body);
    EXPECT_EQ(answer.status, r.status) << r.body;
    EXPECT_NE(answer.body.find(r.message), std::string::npos) << r.body << " -> " << answer.body;
  }

  // The update replaces the lists as well as the name. Without role=web, b and d remain, so the
  // count is 2; had the old allOf been kept, it would be 0.
  auto changed =
      Call("PUT", "/api/management/groups/" + id, R"({"name":"Not web","noneOf":[{"key":"role","value":"web"}]})");
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.body.find(R"("name":"Not web")"), std::string::npos);
  EXPECT_NE(changed.body.find(R"("memberCount":2)"), std::string::npos) << changed.body;
  auto other = Call("POST", "/api/management/groups", R"({"name":"Other"})");
  // The unique name rule holds for renaming too, here against the group changed just before.
  EXPECT_EQ(Call("PUT", "/api/management/groups/" + IdOf(other.body), R"({"name":"Not web"})").status, 409);

  EXPECT_EQ(Call("DELETE", "/api/management/groups/" + id).status, 204);
  // A deleted id, an id that is no number and a negative one are all answered with 404, as is the
  // member list of a deleted group.
  for (const std::string& target :
       std::vector<std::string>{"/api/management/groups/" + id, "/api/management/groups/abc",
                                "/api/management/groups/-1", "/api/management/groups/" + id + "/servers"}) {
    EXPECT_EQ(Call("GET", target).status, 404) << target;
  }
  // Repeating the deletion is a 404, and an update does not bring the group back.
  EXPECT_EQ(Call("DELETE", "/api/management/groups/" + id).status, 404);
  EXPECT_EQ(Call("PUT", "/api/management/groups/" + id, R"({"name":"Back"})").status, 404);
}

}  // namespace
}  // namespace orlane::api::ui
