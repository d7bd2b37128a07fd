// The rules for tag keys and values, and the normal form of a tag expression.

#include <gtest/gtest.h>

#include <string>

#include "database/tags.h"

namespace orlane::database {
namespace {

TEST(TagValidation, KeysAndValues) {
  struct Case {
    std::string key;
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"env", "prod", true},
      {"a.b_c-D9", "x", true},
      {std::string(63, 'k'), std::string(255, 'v'), true},
      {std::string(64, 'k'), "x", false},
      {"", "x", false},
      {"é", "x", false},
      {"k=v", "x", false},
      {"k", "", false},
      {"k", std::string(256, 'v'), false},
      {"k", "grüße 日本 😀 = , &", true},  // characters, not bytes, are counted
      {"k", std::string(255 / 2, 'v') + "é", true},
      {"k", "tab\there", false},
      {"k", "del\x7f", false},
      {"k", "c1 \xc2\x85", false},  // NEL
      {"k", "broken \xc3", false},  // cut short
      {"k", "overlong \xc0\xaf", false},
      {"k", "surrogate \xed\xa0\x80", false},
      {"k", "overlong \xe0\x80\xaf", false},
  };
  for (const Case& c : cases) {
    // The value is looked at only once the key has passed, so a row marked false names one broken
    // part, either the key or the value, and leaves the other valid.
    const bool ok = ValidateTagKey(c.key) && ValidateTagValue(c.key, c.value);
    EXPECT_EQ(ok, c.ok) << "key " << c.key << " value " << c.value;
  }
  // Each "é" takes two bytes, so 255 of them make 510 bytes and still pass, while one more makes
  // 256 characters and is refused.
  std::string many;
  for (int i = 0; i < 255; ++i) many += "é";
  EXPECT_TRUE(static_cast<bool>(ValidateTagValue("k", many)));
  EXPECT_FALSE(static_cast<bool>(ValidateTagValue("k", many + "é")));
}

TEST(TagValidation, ExpressionsAreSortedWithoutRepeatsAndBounded) {
  // The expression is rewritten in place: three entries become two, ordered by key, with role=web
  // kept once.
  TagExpression expression{.all_of = {{"role", "web"}, {"env", "prod"}, {"role", "web"}}, .any_of = {}, .none_of = {}};
  ASSERT_TRUE(static_cast<bool>(NormalizeTagExpression(expression)));
  EXPECT_EQ(expression.all_of, (std::vector<Tag>{{"env", "prod"}, {"role", "web"}}));
  TagExpression large;
  // The keys k0 to k16 all differ, so dropping repeats cannot bring the list below 17 entries.
  for (int i = 0; i < 17; ++i) large.none_of.push_back({"k" + std::to_string(i), "v"});
  EXPECT_FALSE(static_cast<bool>(NormalizeTagExpression(large)));
  // The newline is a control character, which shows that tags inside an expression are held to the
  // value rules as well.
  TagExpression bad{.all_of = {}, .any_of = {{"k", "a\nb"}}, .none_of = {}};
  EXPECT_FALSE(static_cast<bool>(NormalizeTagExpression(bad)));
}

}  // namespace
}  // namespace orlane::database
