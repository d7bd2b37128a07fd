#include "http/request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// The count below needs the C library's own allocator, which the sanitizers replace.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ORLANE_COUNTS_HEAP_BYTES 1
#include <malloc.h>
#endif

namespace orlane::http {
namespace {

#if defined(ORLANE_COUNTS_HEAP_BYTES)
// Bytes the C library has handed out and not got back (heap and mapped chunks).
std::int64_t BytesInUse() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}
#endif

// The server answers every request of a connection with one request object, and a connection
// may stay open, idle, for long. Whatever one large head made it take must go back once the
// request is answered, or every connection of a client that sent one holds it for good.
TEST(RequestTest, AReusedRequestGivesBackWhatALargeHeadTook) {
#if !defined(ORLANE_COUNTS_HEAP_BYTES)
  GTEST_SKIP() << "needs the C library's own allocator to count its bytes";
#else
  Request request;
  request.Reset("GET", "/");
  request.AddHeader("Host", "x");
  request.Clear();
  const std::int64_t before = BytesInUse();

  // A head near the limit: a long target, thousands of tiny fields and one long one.
  request.Reset("GET", "/" + std::string(20000, 'a') + "?q=" + std::string(20000, 'b'));
  for (int i = 0; i < 4000; ++i) request.AddHeader("x", "y");
  request.AddHeader("Cookie", std::string(20000, 'c'));
  ASSERT_GT(BytesInUse() - before, 256 * 1024) << "the head takes memory while it is answered";
  request.Clear();
  EXPECT_LT(BytesInUse() - before, 16 * 1024);

  // The object serves the next request as a new one would.
  request.Reset("GET", "/next?b=c");
  request.AddHeader("Host", "y");
  EXPECT_TRUE(request.Valid());
  EXPECT_EQ(request.Path(), "/next");
  EXPECT_EQ(request.Query("b"), "c");
  EXPECT_EQ(request.Header("host"), "y");
  EXPECT_EQ(request.Headers().Fields().size(), 1u);
#endif
}

}  // namespace
}  // namespace orlane::http
