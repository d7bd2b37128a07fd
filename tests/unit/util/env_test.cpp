#include "util/env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace orlane::util {
namespace {

// Time settings are whole positive seconds that the clocks can hold: a value that would wrap
// around their nanosecond count (a job interval that comes due every second, a time limit that
// has always passed) is refused like any other bad value.
TEST(EnvTest, TimeSettingsAreWholeSecondsTheClocksCanHold) {
  struct Case {
    std::optional<std::string> value;
    std::optional<long long> seconds;  // nothing: refused
  };
  const Case cases[] = {
      {std::nullopt, 900}, {"", 900},  {"1", 1},    {"2147483648", 1LL << 31}, {"2147483649", {}}, {"10000000000", {}},
      {"0", {}},           {"-5", {}}, {"1.5", {}},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env{{"SYSINFO_REFRESH_INTERVAL", c.value}};
    auto read = GetEnvSeconds("SYSINFO_REFRESH_INTERVAL", std::chrono::seconds(900));
    const std::string shown = c.value.value_or("(unset)");
    if (c.seconds) {
      ASSERT_TRUE(read) << shown << ": " << read.error().Message();
      EXPECT_EQ(read->count(), *c.seconds) << shown;
    } else {
      ASSERT_FALSE(read) << shown;
      EXPECT_EQ(read.error().Message(), "invalid SYSINFO_REFRESH_INTERVAL: " + *c.value);
    }
  }
}

}  // namespace
}  // namespace orlane::util
