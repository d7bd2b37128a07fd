// What a client can make the server hold, and for how long: head and body sizes, chunk
// extensions and trailers, bodies of refused requests, slow, silent and idle connections.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "http/response.h"
#include "http/server.h"
#include "http/sse.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"

namespace orlane::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::HttpConnection;
using test::TestHttpServer;

// PUT /open/{name} answers with the body's size and the Authorization field the handler sees;
// PUT /guarded/{name} does the same behind a step that wants "Authorization: Bearer good".
// GET /events streams two events half a second apart.
class ServerLimitsTest : public ::testing::Test {
 protected:
  ServerLimitsTest() {
    Handler echo = [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      co_await w.Send(200,
                      std::to_string(req.Body().size()) + " auth=[" + std::string(req.Header("Authorization")) + "]");
    };
    router_.Handle("PUT", "/open/{name}", echo);
    Router& guarded = router_.Mount("/guarded");
    guarded.Use([](Handler next) -> Handler {
      return [next](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
        if (req.Header("Authorization") != "Bearer good") {
          co_await SendText(w, 401, "unauthorized");
          co_return;
        }
        co_await next(req, w);
      };
    });
    guarded.Handle("PUT", "/{name}", echo);
    router_.Handle("GET", "/events", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      SetEventStreamHeaders(w);
      w.WriteHeader(200);
      co_await SendEvent(w, "one");
      asio::steady_timer pause(co_await asio::this_coro::executor, 500ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await SendEvent(w, "two");
    });
  }

  static std::string Head(const std::string& target, const std::string& fields) {
    return "PUT " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
  }

  Router router_;
};

TEST_F(ServerLimitsTest, EndlessChunkExtensionsAndTrailersAreRefusedNotBuffered) {
  ServerLimits limits;
  TestHttpServer server(router_, limits);
  constexpr size_t kGiveUpAfter = 64 * 1024 * 1024;
  const std::string piece(64 * 1024, 'x');
  for (std::string start : {"1;ext=", "1\r\nz\r\n0\r\nX-Trailer: "}) {
    SCOPED_TRACE(start);
    HttpConnection connection(server.Port());
    ASSERT_TRUE(connection.TrySendRaw(Head("/open/a", "Transfer-Encoding: chunked\r\n") + start));
    // The server stops taking bytes soon after its head limit; a server that buffered them all
    // would take every one.
    size_t sent = 0;
    while (sent < kGiveUpAfter && connection.TrySendRaw(piece)) sent += piece.size();
    EXPECT_LT(sent, kGiveUpAfter);
  }

  // Within the limits both are fine; trailer fields never count as header fields.
  HttpConnection connection(server.Port());
  connection.SendRaw(Head("/open/a", "Transfer-Encoding: chunked\r\n") +
                     "3;name=value\r\nabc\r\n0\r\nAuthorization: Bearer good\r\n\r\n");
  auto answer = connection.ReadAnswer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "3 auth=[]");
}

// A body's length is told by Content-Length or by chunked as the last coding, and by nothing
// else: a request whose body could be taken for none would have its body's bytes read as the
// next request (one that a proxy in front never saw).
TEST_F(ServerLimitsTest, BodiesOfUnknownLengthAreRefused) {
  TestHttpServer server(router_);
  const std::string smuggled = "PUT /open/smuggled HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  for (std::string codings : {"gzip", "chunked, gzip", "xchunked", "identity"}) {
    HttpConnection client(server.Port());
    client.SendRaw(Head("/open/a", "Transfer-Encoding: " + codings + "\r\n") + smuggled);
    auto answer = client.ReadAnswer();
    EXPECT_EQ(answer.status, 400) << codings << ": " << answer.body;
    EXPECT_TRUE(client.ClosedByServer()) << codings;
  }
}

TEST_F(ServerLimitsTest, TrailerFieldsDoNotAuthenticate) {
  TestHttpServer server(router_);
  HttpConnection connection(server.Port());
  connection.SendRaw(Head("/guarded/a", "Transfer-Encoding: chunked\r\n") +
                     "2\r\nok\r\n0\r\nAuthorization: Bearer good\r\n\r\n");
  EXPECT_EQ(connection.ReadAnswer().status, 401);
}

TEST_F(ServerLimitsTest, BodiesAreReadOnlyForRequestsTheRouteLetsThrough) {
  ServerLimits limits;
  TestHttpServer server(router_, limits);
  const std::string announced = "Content-Length: 500000\r\n";

  // Refused by the step: the answer comes at once, without "100 Continue", and the connection
  // closes rather than wait for the body.
  HttpConnection expecting(server.Port());
  expecting.SendRaw(Head("/guarded/a", announced + "Expect: 100-continue\r\nAuthorization: Bearer bad\r\n"));
  ASSERT_TRUE(expecting.Readable(5s));
  EXPECT_EQ(expecting.ReadAnswer().status, 401);
  EXPECT_TRUE(expecting.ClosedByServer());

  HttpConnection sending(server.Port());
  sending.SendRaw(Head("/guarded/a", announced) + std::string(1000, 'x'));
  ASSERT_TRUE(sending.Readable(5s));
  EXPECT_EQ(sending.ReadAnswer().status, 401);
  EXPECT_TRUE(sending.ClosedByServer());

  // Let through: "100 Continue", then the body is read whole.
  HttpConnection allowed(server.Port());
  allowed.SendRaw(Head("/guarded/a", announced + "Expect: 100-continue\r\nAuthorization: Bearer good\r\n"));
  ASSERT_TRUE(allowed.Readable(5s));
  EXPECT_EQ(allowed.ReadAnswer().status, 100);
  allowed.SendRaw(std::string(500000, 'x'));
  EXPECT_EQ(allowed.ReadAnswer().body, "500000 auth=[Bearer good]");

  // Larger than allowed: refused as soon as it is announced, or once it has grown too large.
  HttpConnection announced_too_large(server.Port());
  announced_too_large.SendRaw(Head("/open/a", "Content-Length: " + std::to_string(limits.max_body_bytes + 1) + "\r\n"));
  EXPECT_EQ(announced_too_large.ReadAnswer().status, 413);
  EXPECT_TRUE(announced_too_large.ClosedByServer());

  HttpConnection chunked_too_large(server.Port());
  std::string chunk(64 * 1024, 'x');
  std::string chunked = Head("/open/a", "Transfer-Encoding: chunked\r\n");
  for (size_t sent = 0; sent <= limits.max_body_bytes; sent += chunk.size()) chunked += "10000\r\n" + chunk + "\r\n";
  chunked_too_large.TrySendRaw(chunked);
  ASSERT_TRUE(chunked_too_large.Readable(5s));
  EXPECT_EQ(chunked_too_large.ReadAnswer().status, 413);
}

TEST_F(ServerLimitsTest, SilentSlowAndIdleConnectionsAreClosed) {
  ServerLimits limits;
  limits.header_timeout = 200ms;
  limits.body_timeout = 200ms;
  limits.idle_timeout = 300ms;
  TestHttpServer server(router_, limits);

  HttpConnection silent(server.Port());
  EXPECT_TRUE(silent.ClosedByServer(5s));

  HttpConnection half_a_head(server.Port());
  half_a_head.SendRaw("GET /events HTTP/1.1\r\n");
  EXPECT_TRUE(half_a_head.ClosedByServer(5s));

  HttpConnection slow_body(server.Port());
  slow_body.SendRaw(Head("/open/a", "Content-Length: 10\r\n") + "abc");
  ASSERT_TRUE(slow_body.Readable(5s));
  EXPECT_EQ(slow_body.ReadAnswer().status, 408);
  EXPECT_TRUE(slow_body.ClosedByServer());

  HttpConnection idle(server.Port());
  idle.SendRequest("PUT", "/open/a", {}, "abc");
  EXPECT_EQ(idle.ReadAnswer().status, 200);
  EXPECT_TRUE(idle.ClosedByServer(5s));
}

// A client that asks and then never reads would hold its connection, and the handler with it,
// for good: once it has taken nothing for the idle limit, it counts as gone.
TEST_F(ServerLimitsTest, AClientThatNeverReadsItsAnswerIsLetGo) {
  std::promise<std::pair<bool, bool>> written;  // the write's result, the client-gone mark
  router_.Handle("GET", "/large", [&written](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    // Far more than the socket buffers on both sides hold.
    bool ok = co_await w.Send(200, std::string(64 * 1024 * 1024, 'x'));
    written.set_value({ok, req.ClientGone()});
  });
  ServerLimits limits;
  limits.idle_timeout = 300ms;
  TestHttpServer server(router_, limits);

  HttpConnection client(server.Port());
  client.SendRequest("GET", "/large");
  auto outcome = written.get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the handler still waits for the client";
  auto [ok, clientGone] = outcome.get();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(clientGone);
}

TEST_F(ServerLimitsTest, StreamsOutliveEveryTimeLimit) {
  ServerLimits limits;
  limits.header_timeout = limits.body_timeout = limits.idle_timeout = 100ms;
  TestHttpServer server(router_, limits);

  HttpConnection connection(server.Port());
  connection.SendRequest("GET", "/events");
  EXPECT_EQ(connection.ReadHead().status, 200);
  EXPECT_EQ(connection.ReadChunk(), "data: one\n\n");
  EXPECT_EQ(connection.ReadChunk(), "data: two\n\n");
  EXPECT_EQ(connection.ReadChunk(), "");
  // The connection is still good for the next request.
  connection.SendRequest("PUT", "/open/a", {}, "abc");
  EXPECT_EQ(connection.ReadAnswer().status, 200);
}

TEST(ServerLimitsFromEnvironmentTest, ReadsWholePositiveNumbers) {
  test::ScopedEnv env{{"HTTP_HEADER_TIMEOUT", std::nullopt},
                      {"HTTP_BODY_TIMEOUT", std::nullopt},
                      {"HTTP_IDLE_TIMEOUT", std::nullopt},
                      {"HTTP_MAX_BODY_BYTES", std::nullopt}};
  auto defaults = ServerLimitsFromEnvironment();
  ASSERT_TRUE(defaults) << defaults.error().Message();
  EXPECT_EQ(defaults->header_timeout, 10s);
  EXPECT_EQ(defaults->body_timeout, 30s);
  EXPECT_EQ(defaults->idle_timeout, 60s);
  EXPECT_EQ(defaults->max_body_bytes, 1024u * 1024u);

  env.Set("HTTP_IDLE_TIMEOUT", "5");
  env.Set("HTTP_MAX_BODY_BYTES", "2048");
  auto set = ServerLimitsFromEnvironment();
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->idle_timeout, 5s);
  EXPECT_EQ(set->max_body_bytes, 2048u);

  for (std::string bad : {"0", "1.5", "-1", "ten", "99999999999999"}) {
    env.Set("HTTP_BODY_TIMEOUT", bad);
    auto refused = ServerLimitsFromEnvironment();
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), "invalid HTTP_BODY_TIMEOUT: " + bad);
  }
}

}  // namespace
}  // namespace orlane::http
