/*
 * Table test that ConstantTimeEquals compares whole texts, covering equal, empty, same-length,
 * prefix and embedded-NUL pairs.
 */
#include "util/constant_time.h"

#include <gtest/gtest.h>

namespace orlane::util {
namespace {

TEST(ConstantTimeEquals, EqualOnlyForTheSameText) {
  // The NUL row passes explicit lengths, because a plain literal would end at the NUL.
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Bearer key", "Bearer key", true},
      {"", "", true},
      {"Bearer key", "Bearer kez", false},
      {"Bearer key", "Bearer key ", false},
      {"Bearer ", "", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace orlane::util
