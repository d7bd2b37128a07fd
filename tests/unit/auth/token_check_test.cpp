/*
 * Tests the pieces that judge bearer tokens: reading the header, recognising server errors in a
 * message, expiry, and the cache of introspection answers, along with the form and Base64
 * encoders. Expiry and cache take the current time as an argument, so the tests step through time
 * by adding seconds to a fixed moment and never sleep.
 */
#include "auth/token_check.h"

#include <gtest/gtest.h>

#include <limits>

#include "auth/answer_cache.h"
#include "util/base64.h"

namespace orlane::auth {
namespace {

// Blanks around the whole header are dropped, but after "Bearer" exactly one space is the
// separator and the rest is the token: "Bearer  abc" with two spaces gives " abc". The scheme is
// case-sensitive, and a header with nothing after it gives no token.
TEST(ParseBearerToken, AcceptsOnlyBearerWithAToken) {
  struct Case {
    std::string header;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer abc", "abc"},     {"  Bearer abc \t", "abc"}, {"Bearer a b", "a b"},        {"Bearer  abc", " abc"},
      {"Bearer ", std::nullopt}, {"Bearer", std::nullopt},   {"bearer abc", std::nullopt}, {"Basic abc", std::nullopt},
      {"abc", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBearerToken(c.header), c.token) << "header: '" << c.header << "'";
}

// A match is a 5 and two more digits with no letter, digit or underscore next to them. Hence
// "(502)" counts, while "5000 items", "port 8500" and "code_500" do not.
TEST(NamesServerError, FindsA5xxNumberStandingAlone) {
  struct Case {
    std::string text;
    bool server_error;
  } cases[] = {
      {"token introspection failed: 500 Internal Server Error", true},
      {"token introspection failed: 503 Service Unavailable", true},
      {"status 599", true},
      {"(502)", true},
      {"token introspection failed: 401 Unauthorized", false},
      {"600 something", false},
      {"5000 items", false},
      {"port 8500", false},
      {"code_500", false},
      {"a500", false},
      {"50", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NamesServerError(c.text), c.server_error) << "text: '" << c.text << "'";
}

// The allowed skew is 30 seconds, inclusive: an exp of now - 30 still holds, now - 31 has expired.
// A token without exp does not expire.
TEST(HasExpired, AllowsOnlyTheClockSkewPastExp) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  struct Case {
    std::optional<std::int64_t> exp;
    bool expired;
  } cases[] = {
      {std::nullopt, false},
      {1'000'000 + 3600, false},
      {1'000'000, false},
      {1'000'000 - 30, false},
      {1'000'000 - 31, true},
      {0, true},
      // Far beyond what a clock time_point holds: 9999-12-31, and the extremes.
      {253402300799, false},
      {std::numeric_limits<std::int64_t>::max(), false},
      {std::numeric_limits<std::int64_t>::min(), true},
  };
  for (const auto& c : cases) {
    Introspection answer;
    answer.active = true;
    answer.expires_at = c.exp;
    // The extreme values fail here if exp is turned into a time_point: with nanosecond ticks, 64
    // bits end at about 9.2 billion seconds, far below 253402300799. The -1 only fills the message
    // when there is no exp.
    EXPECT_EQ(HasExpired(answer, now), c.expired) << "exp " << c.exp.value_or(-1);
  }
}

// A space becomes '+', so a real '+' must become %2B to stay distinct. Text beyond ASCII is
// encoded byte by byte.
TEST(FormUrlEncode, EncodesReservedBytesAndSpaces) {
  EXPECT_EQ(FormUrlEncode("orlane-server_1.0~"), "orlane-server_1.0~");
  EXPECT_EQ(FormUrlEncode("a b:c&d=e+f/%"), "a+b%3Ac%26d%3De%2Bf%2F%25");
  EXPECT_EQ(FormUrlEncode("\xc3\xa9"), "%C3%A9");
}

// One byte left over after the groups of three takes two '=', two bytes take one, and none takes
// no padding. The last case has bytes above 0x7f, which must not be read as negative, and shows
// the standard alphabet with '/'.
TEST(Base64, EncodesWithAndWithoutPadding) {
  EXPECT_EQ(util::Base64Encode(""), "");
  EXPECT_EQ(util::Base64Encode("f"), "Zg==");
  EXPECT_EQ(util::Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(util::Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(util::Base64Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(util::Base64EncodeUnpadded("foob"), "Zm9vYg");
  EXPECT_EQ(util::Base64Encode("\xff\xfe"), "//4=");
}

class IntrospectionCacheTest : public ::testing::Test {
 protected:
  using Clock = IntrospectionCache::Clock;
  Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1'000'000));

  // `exp` is in seconds since the epoch, on the same scale as now_; nullopt leaves the end to the
  // cache's ttl.
  Introspection Active(std::optional<std::int64_t> exp) {
    Introspection i;
    i.active = true;
    i.subject = "user";
    i.expires_at = exp;
    return i;
  }
};

// The ttl excludes its last moment: with 30 seconds an answer is found at +29 and gone at +30.
TEST_F(IntrospectionCacheTest, KeepsActiveAnswersForTheTtl) {
  IntrospectionCache cache(std::chrono::seconds(30));
  cache.Store("t", Active(std::nullopt), now_);
  ASSERT_TRUE(cache.Find("t", now_ + std::chrono::seconds(29)).has_value());
  EXPECT_EQ(cache.Find("t", now_ + std::chrono::seconds(29))->subject, "user");
  EXPECT_FALSE(cache.Find("other", now_).has_value());
  EXPECT_FALSE(cache.Find("t", now_ + std::chrono::seconds(30)).has_value());
}

TEST_F(IntrospectionCacheTest, NeverKeepsPastTheTokensExpiry) {
  IntrospectionCache cache(std::chrono::seconds(30));
  // Ten seconds after now_, so the token's expiry comes before the 30-second ttl and wins. The
  // cache grants no clock skew, unlike HasExpired: at +10 the answer is gone.
  cache.Store("t", Active(1'000'010), now_);
  EXPECT_TRUE(cache.Find("t", now_ + std::chrono::seconds(9)).has_value());
  EXPECT_FALSE(cache.Find("t", now_ + std::chrono::seconds(10)).has_value());

  cache.Store("expired", Active(999'000), now_);
  EXPECT_FALSE(cache.Find("expired", now_).has_value());

  // An expiry far beyond what a clock time_point holds leaves the ttl in charge.
  for (std::int64_t far : {std::int64_t{253402300799}, std::numeric_limits<std::int64_t>::max()}) {
    cache.Store("far", Active(far), now_);
    EXPECT_TRUE(cache.Find("far", now_ + std::chrono::seconds(29)).has_value()) << far;
    EXPECT_FALSE(cache.Find("far", now_ + std::chrono::seconds(30)).has_value()) << far;
  }
  // The smallest value must count as long past; if the arithmetic wrapped around, it would look
  // like a far future.
  cache.Store("long ago", Active(std::numeric_limits<std::int64_t>::min()), now_);
  EXPECT_FALSE(cache.Find("long ago", now_).has_value());
}

TEST_F(IntrospectionCacheTest, KeepsNothingInactiveOrWithZeroTtl) {
  IntrospectionCache cache(std::chrono::seconds(30));
  // Relies on a default Introspection being inactive.
  Introspection inactive;
  cache.Store("t", inactive, now_);
  EXPECT_FALSE(cache.Find("t", now_).has_value());

  // With a ttl of zero an answer ends at the moment it is stored, which switches the cache off.
  IntrospectionCache off(std::chrono::seconds(0));
  off.Store("t", Active(std::nullopt), now_);
  EXPECT_FALSE(off.Find("t", now_).has_value());
}

// Which older answer gives way is left open; the test only asks that at most two remain and that
// the newest is one of them.
TEST_F(IntrospectionCacheTest, StaysWithinItsCapacity) {
  IntrospectionCache cache(std::chrono::seconds(30), 2);
  cache.Store("a", Active(std::nullopt), now_);
  cache.Store("b", Active(std::nullopt), now_);
  cache.Store("c", Active(std::nullopt), now_);
  int kept = 0;
  for (const char* t : {"a", "b", "c"}) kept += cache.Find(t, now_).has_value() ? 1 : 0;
  EXPECT_LE(kept, 2);
  EXPECT_TRUE(cache.Find("c", now_).has_value());
}

}  // namespace
}  // namespace orlane::auth
