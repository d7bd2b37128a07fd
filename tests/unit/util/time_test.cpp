#include "util/time.h"

#include <gtest/gtest.h>

#include <string>

namespace orlane::util {
namespace {

struct TimeCase {
  std::string text;
  std::string formatted;  // FormatRfc3339 of the parsed time; "" when the text is refused
};

TEST(ParseTimeTest, ReadsRfc3339AndPostgresTextAndKeepsFarTimesWithinTheClock) {
  const TimeCase cases[] = {
      {"2026-01-31T23:59:59.5Z", "2026-01-31T23:59:59.5Z"},
      {"2026-01-31 23:59:59.5+01", "2026-01-31T22:59:59.5Z"},
      {"2026-01-31T23:59:59.123456789-05:30", "2026-02-01T05:29:59.123456Z"},
      {"2262-04-11T23:47:15Z", "2262-04-11T23:47:15Z"},
      {"1677-09-22T00:00:00Z", "1677-09-22T00:00:00Z"},
      // Times the clock cannot hold (an agent with a broken clock, the zero time) become the
      // nearest it holds; they used to wrap around to another date.
      {"6169-12-15T16:40:02.123456Z", "2262-04-11T23:47:15Z"},
      {"9999-12-31T23:59:59+14:00", "2262-04-11T23:47:15Z"},
      {"0001-01-01T00:00:00Z", "1677-09-21T00:12:45Z"},
      {"1677-09-21T00:12:44.5Z", "1677-09-21T00:12:45Z"},
      {"2026-02-30T00:00:00Z", ""},
      {"2026-01-31T23:59:59", ""},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.text);
    Result<TimePoint> parsed = ParseTime(c.text);
    if (c.formatted.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().Message(), "invalid time: " + c.text);
    } else {
      ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
      EXPECT_EQ(FormatRfc3339(*parsed), c.formatted);
    }
  }
}

}  // namespace
}  // namespace orlane::util
