/*
 * Checks how ReadJsonObject fills a record from a parsed JSON value, using the member list that
 * FieldsOf gives for the record's type. The caller chooses what a null does: LeavesRecord accepts
 * it and changes nothing, Refused makes it an error, and other non-object values fail either way.
 * StrictCounter is also read as a list element through ParseJson, where its own ReadJson makes
 * that choice.
 */
#include "util/json_object.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "util/fields.h"

namespace orlane::util {
namespace {

struct Counter {
  std::string name;
  std::int64_t count = 0;
};
// The pointer is never used; its type alone selects the overload for the record.
constexpr auto FieldsOf(const Counter* /*record*/) {
  return std::tuple{JsonField("name", &Counter::name), JsonField("count", &Counter::count)};
}

// A record whose declared reader refuses null, the way the relay service's list entries are read.
struct StrictCounter {
  std::int64_t count = 0;
};
constexpr auto FieldsOf(const StrictCounter* /*record*/) {
  return std::tuple{JsonField("count", &StrictCounter::count)};
}
// Fixes the choice for null, so a null list element fails instead of becoming a record with count
// 0.
Status ReadJson(const boost::json::value& v, StrictCounter& c) { return ReadJsonObject(v, c, NullObject::Refused); }

TEST(ReadJsonObject, RefusesWhatIsNotAnObjectAndReadsObjectsLikeTheFieldReader) {
  struct Case {
    std::string text;
    NullObject null;
    std::string error;  // empty: success
    std::string name;
    std::int64_t count;
  };
  const std::vector<Case> cases = {
      {R"({"name":"a","COUNT":2,"other":true})", NullObject::Refused, "", "a", 2},
      {R"({"count":null})", NullObject::LeavesRecord, "", "kept", 7},
      {"null", NullObject::LeavesRecord, "", "kept", 7},
      {"null", NullObject::Refused, "json: cannot unmarshal null into object", "kept", 7},
      {"[1]", NullObject::LeavesRecord, "json: cannot unmarshal array into object", "kept", 7},
      {R"("x")", NullObject::Refused, "json: cannot unmarshal string into object", "kept", 7},
      {"3", NullObject::LeavesRecord, "json: cannot unmarshal number into object", "kept", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseJsonText(c.text);
    ASSERT_TRUE(parsed.ok());
    // No input contains these values, so finding "kept" and 7 afterwards proves that the read left
    // the record alone.
    Counter record{"kept", 7};
    Status read = ReadJsonObject(*parsed, record, c.null);
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << read.error().Message();
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().Message(), c.error);
    }
    EXPECT_EQ(record.name, c.name);
    EXPECT_EQ(record.count, c.count);
  }
}

TEST(ReadJsonObject, NamesTheFieldOfAWrongMember) {
  auto parsed = ParseJsonText(R"({"count":"many"})");
  ASSERT_TRUE(parsed.ok());
  Counter record;
  Status read = ReadJsonObject(*parsed, record, NullObject::Refused);
  ASSERT_FALSE(read.ok());
  // Only the ending is compared, which leaves the wording before the field name open.
  EXPECT_TRUE(read.error().Message().ends_with("(field \"count\")")) << read.error().Message();
}

TEST(ReadJsonObject, ServesAsTheDeclaredReaderOfElements) {
  auto listed = ParseJson<std::vector<StrictCounter>>(R"([{"count":1},{"count":2}])");
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[1].count, 2);

  // The first element is valid, so the failure comes from the null alone, and its message passes
  // through the list unchanged.
  auto with_null = ParseJson<std::vector<StrictCounter>>(R"([{"count":1},null])");
  ASSERT_FALSE(with_null.ok());
  EXPECT_EQ(with_null.error().Message(), "json: cannot unmarshal null into object");
}

}  // namespace
}  // namespace orlane::util
