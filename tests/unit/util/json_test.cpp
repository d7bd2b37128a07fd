/*
 * Checks writing and reading JSON, mostly through one Sample record whose WriteJson and ReadJson
 * overloads list the same members. ToJson and ParseJson cover whole documents, while string
 * escaping and float formatting are also tested directly. The expected outputs and error messages
 * are compared as exact text, so a change of wording or number format fails here.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace orlane::util {
namespace {

struct Sample {
  std::string name;
  std::int32_t count = 0;
  float load = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
};

// The order of the calls is the order of the members in the output. An empty optional is written
// as null and an empty list as [], neither is left out.
void WriteJson(JsonWriter& w, const Sample& s) {
  w.BeginObject()
      .Field("name", s.name)
      .Field("count", s.count)
      .Field("load", s.load)
      .Field("note", s.note)
      .Field("tags", s.tags)
      .EndObject();
}

// The chained Field calls report nothing themselves; Finish returns the outcome for the whole
// object.
Status ReadJson(const boost::json::value& v, Sample& s) {
  JsonObjectReader r(v);
  r.Field("name", s.name).Field("count", s.count).Field("load", s.load).Field("note", s.note).Field("tags", s.tags);
  return r.Finish();
}

TEST(JsonWriter, WritesMembersInOrderWithEscapesAndTrailingLineFeed) {
  Sample s{"<a & b>", 3, 0.1f, std::nullopt, {}};
  EXPECT_EQ(ToJson(s), "{\"name\":\"\\u003ca \\u0026 b\\u003e\",\"count\":3,\"load\":0.1,\"note\":null,\"tags\":[]}\n");
}

TEST(JsonWriter, EscapesControlAndSeparatorCharactersAndRepairsInvalidUtf8) {
  std::string out;
  // The bytes E2 80 A8 are U+2028, which is escaped; C3 A9 is a valid character and passes
  // through; a lone FF is not UTF-8 and is replaced.
  AppendJsonString(out, "q\"\\\n\t\x01 \xE2\x80\xA8 \xC3\xA9 \xFF");
  EXPECT_EQ(out, "\"q\\\"\\\\\\n\\t\\u0001 \\u2028 \xC3\xA9 \\ufffd\"");
}

TEST(JsonWriter, FormatsFloatsAsShortestRoundTrip) {
  struct Case {
    double value;
    bool single;
    const char* text;
  };
  // The nearest float32 to 123456789 is 123456792, and the fewest digits that read back to it give
  // 123456790. Plain digits reach up to 1e20 and down to 0.000001; 1e21 and 1e-7 take an exponent.
  const std::vector<Case> cases = {
      {0.1, true, "0.1"},
      {0.1, false, "0.1"},
      {1.0 / 3, true, "0.33333334"},
      {1.0 / 3, false, "0.3333333333333333"},
      {100, false, "100"},
      {0, true, "0"},
      {-2.5, true, "-2.5"},
      {1e21, false, "1e+21"},
      {1e20, false, "100000000000000000000"},
      {1e-7, false, "1e-7"},
      {0.000001, false, "0.000001"},
      {123456789, true, "123456790"},
      {-0.0, false, "-0"},
      {1.5e-10, true, "1.5e-10"},
  };
  for (const auto& c : cases) {
    const std::string text = c.single ? FormatFloat32(static_cast<float>(c.value)) : FormatFloat64(c.value);
    EXPECT_EQ(text, c.text) << c.value << (c.single ? " as float32" : " as float64");
  }
}

TEST(JsonReader, MatchesKeysExactlyThenIgnoringCaseAndSkipsUnknownMembers) {
  auto r = ParseJson<Sample>(R"({"NAME":"x","name":"exact","Count":7,"extra":{"a":1},"tags":["a","b"]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->name, "exact");
  EXPECT_EQ(r->count, 7);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r->note.has_value());
}

TEST(JsonReader, ReportsWrongTypesOutOfRangeNumbersAndSyntax) {
  struct Case {
    const char* input;
    const char* error;
  };
  // 4294967296 is 2^32, so cutting it to 32 bits would give 0 without a sign of trouble. 1e300
  // fits a double but not a float32.
  const std::vector<Case> cases = {
      {R"({"count":"7"})", "json: cannot unmarshal string into value of type int32 (field \"count\")"},
      {R"({"count":4294967296})",
       "json: cannot unmarshal number 4294967296 into value of type int32 (field \"count\")"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into value of type int32 (field \"count\")"},
      {R"({"load":1e300})", "json: cannot unmarshal number 1e+300 into value of type float32 (field \"load\")"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into array (field \"tags\")"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    auto r = ParseJson<Sample>(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().Message(), c.error) << c.input;
  }
  EXPECT_FALSE(ParseJson<Sample>("{\"name\":"));
}

TEST(JsonReader, NullLeavesTheTargetUnchanged) {
  Sample s{"kept", 1, 0, std::string("n"), {}};
  // Parsed apart from the record, because ParseJson returns a new one and could not show that
  // earlier values survive.
  auto v = ParseJsonText(R"({"name":null,"count":null})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(ReadJson(*v, s));
  EXPECT_EQ(s.name, "kept");
  EXPECT_EQ(s.count, 1);
}

}  // namespace
}  // namespace orlane::util
