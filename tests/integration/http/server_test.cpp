#include "http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>

#include "http/sse.h"
#include "support/http_test_server.h"

namespace orlane::http {
namespace {

using test::Fetch;
using test::HttpConnection;
using test::TestHttpServer;

TEST(ServerTest, KeepsTheConnectionAliveAcrossRequests) {
  Router router;
  router.Handle("POST", "/echo/{word}", [](Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.Headers().Set("Content-Type", "text/plain");
    co_await w.Send(200, std::string(req.PathVar("word")) + ":" + req.Body() + ":" + req.Query("q"));
  });
  TestHttpServer server(router);

  HttpConnection connection(server.Port());
  connection.SendRequest("POST", "/echo/one?q=a%20b", {}, "first");
  auto first = connection.ReadAnswer();
  connection.SendRequest("POST", "/echo/two", {}, "second");
  auto second = connection.ReadAnswer();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "one:first:a b");
  EXPECT_EQ(second.body, "two:second:");
  EXPECT_EQ(second.headers.Get("Content-Length"), "11");

  // Two requests sent back to back are answered in order.
  connection.SendRaw("GET /missing HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo/three HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz");
  EXPECT_EQ(connection.ReadAnswer().status, 404);
  EXPECT_EQ(connection.ReadAnswer().body, "three:z:");

  connection.SendRequest("GET", "/echo/x", {"Connection: close"});
  auto closing = connection.ReadAnswer();
  EXPECT_EQ(closing.status, 405);
  EXPECT_TRUE(connection.ClosedByServer());
}

TEST(ServerTest, StreamsFlushedChunksAsTheyAreWritten) {
  std::promise<boost::asio::steady_timer*> gateReady;
  Router router;
  router.Handle("GET", "/events", [&](Request&, ResponseWriter& w) -> boost::asio::awaitable<void> {
    SetEventStreamHeaders(w);
    w.WriteHeader(200);
    // The handler goes on only after the client has seen the first event and opened the gate.
    boost::asio::steady_timer gate(co_await boost::asio::this_coro::executor,
                                   boost::asio::steady_timer::time_point::max());
    co_await SendEvent(w, "first");
    gateReady.set_value(&gate);
    co_await gate.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await SendEvent(w, "two\nlines", "update");
  });
  TestHttpServer server(router);

  HttpConnection connection(server.Port());
  connection.SendRequest("GET", "/events");
  auto head = connection.ReadHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(connection.ReadChunk(), "data: first\n\n");
  boost::asio::steady_timer* gate = gateReady.get_future().get();
  boost::asio::post(gate->get_executor(), [gate] { gate->cancel(); });
  EXPECT_EQ(connection.ReadChunk(), "event: update\ndata: two\ndata: lines\n\n");
}

TEST(ServerTest, ClientGoingAwayCancelsTheHandler) {
  std::promise<std::string> outcome;
  Router router;
  router.Handle("GET", "/wait", [&](Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
    bool actionRan = false;
    req.OnClientGone([&actionRan] { actionRan = true; });
    w.WriteHeader(200);
    co_await w.Flush();
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
    try {
      co_await forever.async_wait(boost::asio::use_awaitable);
      outcome.set_value("timer fired");
    } catch (const boost::system::system_error& e) {
      outcome.set_value(e.code() == boost::asio::error::operation_aborted && req.ClientGone() && actionRan
                            ? "cancelled"
                            : e.code().message());
    }
  });
  TestHttpServer server(router);

  HttpConnection connection(server.Port());
  connection.SendRequest("GET", "/wait");
  EXPECT_EQ(connection.ReadHead().status, 200);
  connection.Close();
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), "cancelled");
}

TEST(ServerTest, AnswersFailuresOfHandlersAndRequests) {
  Router router;
  router.Handle("GET", "/throw", [](Request&, ResponseWriter&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  router.Handle("", "/any", [](Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
    co_await w.Send(200, req.Method());
  });
  TestHttpServer server(router);

  auto thrown = Fetch(server.Port(), "GET", "/throw");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "Internal Server Error\n");

  auto head = Fetch(server.Port(), "HEAD", "/any");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "4");
  EXPECT_EQ(head.body, "");

  HttpConnection malformed(server.Port());
  malformed.SendRaw("GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(malformed.ReadAnswer().status, 400);
  EXPECT_TRUE(malformed.ClosedByServer());

  HttpConnection garbage(server.Port());
  garbage.SendRaw("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.ReadAnswer().status, 400);

  HttpConnection halfClosed(server.Port());
  halfClosed.SendRequest("GET", "/any", {"Connection: close"});
  halfClosed.CloseSending();
  EXPECT_EQ(halfClosed.ReadAnswer().body, "GET");

  HttpConnection tooLarge(server.Port());
  tooLarge.SendRaw("PUT /any HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                   std::to_string(kMaxRequestBodyBytes + 1) + "\r\n\r\n");
  EXPECT_EQ(tooLarge.ReadAnswer().status, 413);
  EXPECT_TRUE(tooLarge.ClosedByServer());

  HttpConnection expecting(server.Port());
  expecting.SendRaw("PUT /any HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(expecting.ReadAnswer().status, 100);
  expecting.SendRaw("ok");
  EXPECT_EQ(expecting.ReadAnswer().body, "PUT");
}

TEST(ListenTest, ParsesAddressesAndReportsATakenPort) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    uint16_t port;
  };
  for (const auto& c : std::vector<Case>{{":8090", true, "", 8090},
                                        {"localhost:80", true, "localhost", 80},
                                        {"[::1]:9000", true, "::1", 9000},
                                        {"0.0.0.0:0", true, "0.0.0.0", 0},
                                        {"8090", false, "", 0},
                                        {":70000", false, "", 0},
                                        {"::1:80", false, "", 0},
                                        {"host:", false, "", 0}}) {
    auto parsed = ParseListenAddress(c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed->host, c.host) << c.text;
      EXPECT_EQ(parsed->port, c.port) << c.text;
    }
  }

  boost::asio::io_context context;
  auto first = Listen(context.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  std::string taken = "127.0.0.1:" + std::to_string(first->Port());
  auto second = Listen(context.get_executor(), taken);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "listen tcp " + taken + ": bind: Address already in use");

  auto dualStack = Listen(context.get_executor(), ":0");
  ASSERT_TRUE(dualStack.ok()) << dualStack.error().Message();
  EXPECT_NE(dualStack->Port(), 0);
}

}  // namespace
}  // namespace orlane::http
