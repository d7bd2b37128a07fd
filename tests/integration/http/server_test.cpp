/*
 * Drives the HTTP server over real loopback sockets and checks what a client sees: connection
 * reuse, streaming, cancellation, failure answers, half-closed clients and listening addresses.
 * The ServerTest cases register handlers on a Router, start a TestHttpServer on it, and then talk
 * to its port through HttpConnection or Fetch. Handlers run apart from the test's thread, so they
 * report back through promises and atomics, which are declared before the server and so outlive
 * it. ServeTest and ListenTest go below that helper and call Listen, Serve and ParseListenAddress
 * directly.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http/sse.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/time_limits.h"

namespace orlane::http {
namespace {

using test::Fetch;
using test::HttpConnection;
using test::TestHttpServer;

// The echo handler puts the path variable, the body and the query value q into one string, so a
// mix-up of any of them between requests on the shared connection shows in the compared text.
TEST(ServerTest, KeepsTheConnectionAliveAcrossRequests) {
  Router router;
  router.Handle("POST", "/echo/{word}", [](Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.Headers().Set("Content-Type", "text/plain");
    co_await w.Send(200, std::string(req.PathVar("word")) + ":" + req.Body() + ":" + req.Query("q"));
  });
  TestHttpServer server(router);

  HttpConnection connection(server.Port());
  // The query value is percent-encoded here and comes back decoded: q=a%20b reaches the handler as
  // "a b".
  connection.SendRequest("POST", "/echo/one?q=a%20b", {}, "first");
  auto first = connection.ReadAnswer();
  connection.SendRequest("POST", "/echo/two", {}, "second");
  auto second = connection.ReadAnswer();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "one:first:a b");
  EXPECT_EQ(second.body, "two:second:");
  // "two:second:" is 3 + 1 + 6 + 1 = 11 bytes; it ends in a colon because this request has no q
  // and Query then gives an empty string.
  EXPECT_EQ(second.headers.Get("Content-Length"), "11");

  // Two requests sent back to back are answered in order.
  connection.SendRaw(
      "GET /missing HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo/three HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz");
  // The 404 comes from the first of the two pipelined requests. It must not end the connection, or
  // the second request, already sent, would go unanswered.
  EXPECT_EQ(connection.ReadAnswer().status, 404);
  EXPECT_EQ(connection.ReadAnswer().body, "three:z:");

  // Only POST is registered for the path, so GET gives 405 and not 404. "Connection: close" is
  // what makes the server close after this answer, where the earlier ones left the connection
  // open.
  connection.SendRequest("GET", "/echo/x", {"Connection: close"});
  auto closing = connection.ReadAnswer();
  EXPECT_EQ(closing.status, 405);
  EXPECT_TRUE(connection.ClosedByServer());
}

// Proves that an event leaves the server while its handler is still running: the handler is held
// at a gate that the test opens only after it has read the first chunk.
TEST(ServerTest, StreamsFlushedChunksAsTheyAreWritten) {
  // Carries a pointer to a timer that lives in the handler's coroutine frame. It stays valid only
  // while the handler is suspended on the gate, so the test must not touch the timer after the
  // cancel.
  std::promise<boost::asio::steady_timer*> gate_ready;
  Router router;
  router.Handle("GET", "/events", [&](Request&, ResponseWriter& w) -> boost::asio::awaitable<void> {
    SetEventStreamHeaders(w);
    w.WriteHeader(200);
    // The handler goes on only after the client has seen the first event and opened the gate.
    boost::asio::steady_timer gate(co_await boost::asio::this_coro::executor,
                                   boost::asio::steady_timer::time_point::max());
    co_await SendEvent(w, "first");
    gate_ready.set_value(&gate);
    // The timer is set to the end of time, so only a cancel ends this wait. as_tuple hands the
    // cancellation back as an error code; without it the wait would throw and the second event
    // would never be sent.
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
  boost::asio::steady_timer* gate = gate_ready.get_future().get();
  // The cancel is posted to the timer's own executor because a timer object must not be used from
  // two threads at once, and the test's thread is not the one the handler runs on.
  boost::asio::post(gate->get_executor(), [gate] { gate->cancel(); });
  // An event's text may not hold a raw line break in this format, so "two\nlines" becomes two data
  // fields of one event; the name given as the last argument becomes the event field.
  EXPECT_EQ(connection.ReadChunk(), "event: update\ndata: two\ndata: lines\n\n");
}

// A handler that waits on something unrelated to the socket must still be woken when its client
// closes. The outcome reads "cancelled" only if the wait was aborted, the request is marked as
// gone and the registered action ran; otherwise it carries the error's text.
TEST(ServerTest, ClientGoingAwayCancelsTheHandler) {
  std::promise<std::string> outcome;
  Router router;
  router.Handle("GET", "/wait", [&](Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
    // The action refers to this flag by reference. The flag lives in the coroutine frame, so it is
    // still there when the action runs during the wait below.
    bool action_ran = false;
    req.OnClientGone([&action_ran] { action_ran = true; });
    w.WriteHeader(200);
    // Without the flush the head could stay buffered, and the test, which reads the head before it
    // closes, would wait for it.
    co_await w.Flush();
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
    // This wait uses plain use_awaitable, so the cancellation arrives as an exception, unlike in
    // the handlers that use as_tuple.
    try {
      co_await forever.async_wait(boost::asio::use_awaitable);
      outcome.set_value("timer fired");
    } catch (const boost::system::system_error& e) {
      outcome.set_value(e.code() == boost::asio::error::operation_aborted && req.ClientGone() && action_ran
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
  // The wait is bounded so that a handler that is never cancelled fails the test here instead of
  // hanging in get().
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), "cancelled");
}

// A handler that waits is watched, whether it waits before its body was read (in a step),
// after it, or without any body: a client that drops the connection cancels it.
TEST(ServerTest, AClientThatResetsCancelsTheWaitingHandler) {
  namespace asio = boost::asio;
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"no body", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"body read before the handler", "PUT /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"},
      {"a step that waits before the body is read",
       "PUT /slow/wait HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The promises are made anew for each case, since a promise can be set only once, and come
    // before the server so that they are destroyed after it.
    std::promise<void> waiting;
    std::promise<std::string> outcome;
    Handler wait = [&](Request& req, ResponseWriter&) -> asio::awaitable<void> {
      bool action_ran = false;
      req.OnClientGone([&action_ran] { action_ran = true; });
      asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      // Signals that the handler has been reached. The test resets only after this, so the reset
      // cannot come before there is a wait to cancel.
      waiting.set_value();
      auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      outcome.set_value(ec == asio::error::operation_aborted && req.ClientGone() && action_ran
                            ? "cancelled with body [" + req.Body() + "]"
                            : ec.message());
    };
    Router router;
    // An empty method matches any method here: the cases send both GET and PUT to this route.
    router.Handle("", "/wait", wait);
    Router& slow = router.Mount("/slow");
    slow.Use([](Handler next) -> Handler {
      return [next](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
        // The step lets 50 ms pass before it calls the next handler, so the body is still unread
        // during that time. The reset comes later, once the inner handler waits; what is tested is
        // that the watch on the client still works after such a step.
        asio::steady_timer check(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await check.async_wait(asio::use_awaitable);
        co_await next(req, w);
      };
    });
    slow.Handle("PUT", "/wait", wait);
    TestHttpServer server(router);

    HttpConnection connection(server.Port());
    connection.SendRaw(c.request);
    ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    connection.Reset();
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The text also shows that the body was there while the handler waited: empty for the GET,
    // "abc" for the two PUT requests, including the one whose step ran first.
    EXPECT_EQ(result.get(), c.request.starts_with("GET") ? "cancelled with body []" : "cancelled with body [abc]");
  }
}

// One request object and one answer writer serve all the requests of a connection: nothing of
// one request or its answer may show in the next.
TEST(ServerTest, NothingOfOneRequestReachesTheNextOnTheConnection) {
  namespace asio = boost::asio;
  Router router;
  router.Use([](Handler next) -> Handler {
    return [next](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      // The value is stored only for a request that carries X-Mark. The later requests do not, so
      // a "value=set" in the report could come only from the first one.
      if (!req.Header("X-Mark").empty()) req.SetValue("mark", std::make_shared<std::string>("set"));
      co_await next(req, w);
    };
  });
  // Counts runs of the action that the first request registers. That request has been answered by
  // the time the connection is reset, so its action must not run for it.
  std::atomic<int> actions_run = 0;
  router.Handle("PUT", "/first/{name}", [&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    req.OnClientGone([&actions_run] { ++actions_run; });
    w.Headers().Set("X-First", "yes");
    w.WriteHeader(200);
    co_await w.Write(req.Body());
    // Flushing before the handler returns sends the head while the body's length is still unknown,
    // hence the chunked coding checked below. The later answer must go back to a plain
    // Content-Length.
    co_await w.Flush();
  });
  router.Handle("", "/report", [&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.Send(200, "body=" + std::to_string(req.Body().size()) + " mark=" + std::string(req.Header("X-Mark")) +
                             " value=" + (req.Value<std::string>("mark") ? "set" : "none") +
                             " var=" + std::string(req.PathVar("name")) + " gone=" + (req.ClientGone() ? "yes" : "no"));
  });
  TestHttpServer server(router);

  HttpConnection connection(server.Port());
  connection.SendRequest("PUT", "/first/x", {"X-Mark: 1"}, "abc");
  auto first = connection.ReadAnswer();
  EXPECT_EQ(first.body, "abc");
  EXPECT_EQ(first.headers.Get("X-First"), "yes");
  EXPECT_EQ(first.headers.Get("Transfer-Encoding"), "chunked");

  // A HEAD request goes between the other two because its answer leaves the body out; if that mode
  // stuck to the shared writer, the GET after it would come back empty.
  connection.SendRequest("HEAD", "/report");
  auto head = connection.ReadAnswer(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  connection.SendRequest("GET", "/report");
  auto report = connection.ReadAnswer();
  // Each field would differ if something stayed behind: the first request had a 3-byte body,
  // X-Mark, a stored value and the path variable name=x.
  const std::string expected = "body=0 mark= value=none var= gone=no";
  EXPECT_EQ(report.body, expected);
  EXPECT_EQ(report.headers.Get("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(report.headers.Get("X-First"), "");
  EXPECT_EQ(report.headers.Get("Transfer-Encoding"), "");
  connection.Reset();
  EXPECT_EQ(actions_run, 0);
}

TEST(ServerTest, AnswersFailuresOfHandlersAndRequests) {
  Router router;
  router.Handle("GET", "/throw", [](Request&, ResponseWriter&) -> boost::asio::awaitable<void> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would leave the plain call itself rather than the awaited operation.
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
  // The handler answers with the method's name, so the length is that of "HEAD", 4 bytes. The
  // field is still announced although no body follows.
  EXPECT_EQ(head.headers.Get("Content-Length"), "4");
  EXPECT_EQ(head.body, "");

  HttpConnection malformed(server.Port());
  // "%zz" is not a valid percent escape, so the target cannot be decoded and the request is
  // refused before any route is looked up.
  malformed.SendRaw("GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(malformed.ReadAnswer().status, 400);
  EXPECT_TRUE(malformed.ClosedByServer());

  HttpConnection garbage(server.Port());
  garbage.SendRaw("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.ReadAnswer().status, 400);

  HttpConnection half_closed(server.Port());
  half_closed.SendRequest("GET", "/any", {"Connection: close"});
  // Shuts down only the sending direction after a whole request. The server sees the end of input
  // but can still write, so the answer has to arrive.
  half_closed.CloseSending();
  EXPECT_EQ(half_closed.ReadAnswer().body, "GET");
}

// Answers the server gives before or instead of a handler are not kept by a browser's cache or
// read as anything but plain text, whatever path they are for.
TEST(ServerTest, TheServersOwnAnswersAreMarkedNotToBeStored) {
  Router router;
  router.Handle("GET", "/api/throw", [](Request&, ResponseWriter& w) -> boost::asio::awaitable<void> {
    // Set before the throw on purpose: the 500 has to carry no-store, so the handler's own caching
    // field must not survive into it.
    w.Headers().Set("Cache-Control", "max-age=3600");
    throw std::runtime_error("boom");
    co_return;
  });
  TestHttpServer server(router);

  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // One field value of 70 KiB takes the head over the server's limit, which gives 431.
  const std::string bulky_head =
      "GET /api/x HTTP/1.1\r\nHost: x\r\nX-Bulk: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  for (const auto& [name, request, status] : std::vector<Case>{
           {"head too large", bulky_head, 431},
           {"announced body too large",
            "POST /api/server/enroll HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", 413},
           {"unparsable target", "GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
           {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", 400},
           {"body of unknown length", "POST /api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
           {"handler failed", "GET /api/throw HTTP/1.1\r\nHost: x\r\n\r\n", 500},
           {"unclean path", "GET /api/../api/throw HTTP/1.1\r\nHost: x\r\n\r\n", 301},
       }) {
    SCOPED_TRACE(name);
    // Each case has a connection of its own, because the server closes after some of these
    // refusals.
    HttpConnection connection(server.Port());
    connection.SendRaw(request);
    auto answer = connection.ReadAnswer();
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(answer.headers.Get("X-Content-Type-Options"), "nosniff");
  }
}

// A handler that fails while its client is there never leaves an answer that reads as a success:
// what it set and buffered gives way to the 500, and a failure after the head went out leaves
// the body unended (the connection closes before the last chunk).
TEST(ServerTest, AFailedHandlerLeavesNoAnswerThatLooksComplete) {
  namespace asio = boost::asio;
  Router router;
  router.Handle("GET", "/buffered", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Headers().Set("Content-Type", "application/json");
    w.Headers().Set("X-Partial", "yes");
    w.WriteHeader(200);
    // Write without Flush leaves the status, fields and text in the buffer. Nothing has reached
    // the client when the exception is thrown, so the server can still replace it with a 500.
    co_await w.Write("[{\"machineId\":\"m1\"},");
    throw std::runtime_error("row 2 unreadable");
  });
  router.Handle("GET", "/aborted", [](Request&, ResponseWriter&) -> asio::awaitable<void> {
    // An operation the handler waited for was cancelled by someone else than the server.
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return;
  });
  router.Handle("GET", "/streamed", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    co_await w.Write("[{\"machineId\":\"m1\"},");
    // From here on the 200 and the first chunk are with the client and cannot be taken back; the
    // only way left to show the failure is to leave out the last chunk.
    co_await w.Flush();
    throw std::runtime_error("row 2 unreadable");
  });
  router.Handle("GET", "/ok",
                [](Request&, ResponseWriter& w) -> asio::awaitable<void> { co_await w.Send(200, "fine"); });
  TestHttpServer server(router);

  // One connection serves both failures and the good request after them, so a failure whose answer
  // is complete must leave the connection usable.
  HttpConnection connection(server.Port());
  for (const char* target : {"/buffered", "/aborted"}) {
    SCOPED_TRACE(target);
    connection.SendRequest("GET", target);
    auto failed = connection.ReadAnswer();
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Internal Server Error\n");
    EXPECT_EQ(failed.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(failed.headers.Get("X-Partial"), "");
  }
  // The connection goes on with a clean answer.
  connection.SendRequest("GET", "/ok");
  EXPECT_EQ(connection.ReadAnswer().body, "fine");

  HttpConnection streamed(server.Port());
  streamed.SendRequest("GET", "/streamed");
  EXPECT_EQ(streamed.ReadHead().status, 200);
  EXPECT_EQ(streamed.ReadChunk(), "[{\"machineId\":\"m1\"},");
  bool ended = false;
  // An empty chunk is the regular end of a chunked body and would set the flag. A read error means
  // that the connection closed first, which is the expected result, so the exception is swallowed.
  try {
    ended = streamed.ReadChunk().empty();
  } catch (const boost::system::system_error&) {
  }
  EXPECT_FALSE(ended) << "the cut answer was ended as if complete";
}

// The end of a client's input does not by itself mean that the client has left: requests already
// received are still answered. A handler that starts a stream is the exception, and its first
// SendEvent reports false.
TEST(ServerTest, AClientThatClosedItsSendingSideStillGetsItsAnswers) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  Router router;
  Router& guarded = router.Mount("/guarded");
  // A token check that takes a moment, as introspection does: the end of the client's input
  // arrives while it runs.
  guarded.Use([](Handler next) -> Handler {
    return [next](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      asio::steady_timer check(co_await asio::this_coro::executor, 100ms);
      co_await check.async_wait(asio::use_awaitable);
      if (req.Header("Authorization") != "Bearer good") {
        co_await SendText(w, 401, "unauthorized");
        co_return;
      }
      co_await next(req, w);
    };
  });
  guarded.Handle("DELETE", "/server/{id}", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.WriteHeader(204);
    co_return;
  });
  // Takes the result of the first SendEvent, which tells whether the event could go out.
  std::promise<bool> stream_flushed;
  router.Handle("GET", "/events", [&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    // The pause gives the end of the client's input time to arrive before the stream's head is
    // written.
    asio::steady_timer start(co_await asio::this_coro::executor, 100ms);
    co_await start.async_wait(asio::use_awaitable);
    SetEventStreamHeaders(w);
    stream_flushed.set_value(co_await SendEvent(w, "one"));
  });
  TestHttpServer server(router);

  HttpConnection refused(server.Port());
  refused.SendRequest("DELETE", "/guarded/server/xyz", {"Authorization: Bearer bad"});
  refused.CloseSending();
  auto answer = refused.ReadAnswer();
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, "unauthorized\n");

  HttpConnection pipelined(server.Port());
  // Three requests go out together before the sending side closes: the first is authorized, the
  // second has no token, and the third is outside the guarded prefix. Reading 204, 401 and 404 in
  // that order shows that the end of input did not drop those still queued.
  pipelined.SendRaw(
      "DELETE /guarded/server/a HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\n\r\n"
      "DELETE /guarded/server/b HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  pipelined.CloseSending();
  EXPECT_EQ(pipelined.ReadAnswer().status, 204);
  EXPECT_EQ(pipelined.ReadAnswer().status, 401);
  EXPECT_EQ(pipelined.ReadAnswer().status, 404);
  EXPECT_TRUE(pipelined.ClosedByServer());

  // A stream cannot tell such a client from one that has left: it is not started.
  HttpConnection streaming(server.Port());
  streaming.SendRequest("GET", "/events");
  streaming.CloseSending();
  EXPECT_TRUE(streaming.ClosedByServer());
  EXPECT_FALSE(stream_flushed.get_future().get());
}

// The API's set-up: a prefix hands its requests to a router of their own, behind a handler that
// sets header fields for every answer. That router's steps still run before a body is read, and
// its own 404 and 405 carry the fields too.
TEST(ServerTest, APrefixHandsRequestsToARouterWhoseStepsRunBeforeTheBodyIsRead) {
  namespace asio = boost::asio;
  // Held by a shared pointer that the prefix handler copies, so the inner router lives as long as
  // the handler that dispatches to it.
  auto api = std::make_shared<Router>();
  api->Use([](Handler next) -> Handler {
    return [next](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      if (req.Header("Authorization") != "Bearer good") {
        co_await SendText(w, 401, "unauthorized");
        co_return;
      }
      co_await next(req, w);
    };
  });
  // The inner router registers the full path: the prefix is not cut off before the request is
  // handed on.
  api->Handle("PUT", "/api/echo",
              [](Request& req, ResponseWriter& w) -> asio::awaitable<void> { co_await w.Send(200, req.Body()); });
  Router router;
  router.HandlePrefixForRouter("/api", [api](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    // Set before Dispatch, since the inner router may send its answer during that call, and fields
    // set afterwards would come too late.
    w.Headers().Set("X-Api", "yes");
    co_await api->Dispatch(req, w);
  });
  TestHttpServer server(router);

  // The body never comes: read first, it would end in 408 once the body limit ran out.
  HttpConnection refused(server.Port());
  refused.SendRaw("PUT /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
  auto answer = refused.ReadAnswer();
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.headers.Get("X-Api"), "yes");

  auto echoed = Fetch(server.Port(), "PUT", "/api/echo", {"Authorization: Bearer good"}, "hello");
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, "hello");
  // No Authorization is sent, yet the answers are 404 and 405 and not 401: the inner router's
  // steps run only when a route matches.
  for (auto [method, path, status] : {std::tuple{"GET", "/api/missing", 404}, std::tuple{"DELETE", "/api/echo", 405}}) {
    auto other = Fetch(server.Port(), method, path);
    EXPECT_EQ(other.status, status) << method << " " << path;
    EXPECT_EQ(other.headers.Get("X-Api"), "yes") << method << " " << path;
  }
}

// The listening socket on `port` in this process, or -1.
int ListeningSocket(uint16_t port) {
  // Tries the descriptors 0 to 1023 in turn. Numbers that are not open, or are not sockets, fail
  // getsockname and are passed over; a socket with a higher number would not be found.
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t option_length = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &option_length) == 0 &&
        listening) {
      // The descriptor still belongs to the listener it was found on, so the caller must not close
      // it.
      return fd;
    }
  }
  return -1;
}

// Makes accept fail by changing the listening socket behind Serve's back, then restores it and
// checks that the same Serve call takes a new connection.
TEST(ServeTest, KeepsAcceptingAfterAcceptFails) {
  using namespace std::chrono_literals;
  test::LogCapture log(logging::Level::Warn);
  Router router;
  router.Handle("GET", "/ping",
                [](Request&, ResponseWriter& w) -> boost::asio::awaitable<void> { co_await w.Send(200, "pong"); });
  boost::asio::io_context context;
  auto listener = Listen(context.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  // Has to happen before the listener is moved into Serve, while its port can still be asked for.
  int fd = ListeningSocket(listener->Port());
  ASSERT_GE(fd, 0);
  std::atomic<bool> serve_ended = false;
  boost::asio::co_spawn(context, Serve(std::move(*listener), router),
                        [&](std::exception_ptr, util::Status) { serve_ended = true; });
  std::jthread runner([&] { context.run(); });
  // Declared after the thread and so destroyed before it: the context is stopped first, and the
  // jthread's join can then return. Serve does not end by itself, so without this a failed ASSERT,
  // which returns early, would hang in the join.
  struct StopAtEnd {
    boost::asio::io_context& context;
    ~StopAtEnd() { context.stop(); }
  } stop_at_end{context};

  // Out of the listening state, the socket fails every accept (EINVAL) until it listens again.
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  // Waiting for the log line makes sure that at least one accept has failed before the socket
  // listens again; otherwise the test could pass without a failure.
  ASSERT_TRUE(test::WaitUntil([&log] { return !log.LinesContaining("Failed to accept a connection").empty(); }));
  ASSERT_EQ(::listen(fd, 16), 0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // The port is read again after listen() because a socket that was bound to port 0 need not keep
  // its old port through the shutdown.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

  HttpConnection connection(ntohs(address.sin_port));
  connection.SendRequest("GET", "/ping");
  ASSERT_TRUE(connection.Readable(10s));
  EXPECT_EQ(connection.ReadAnswer().body, "pong");
  // The completion handler of co_spawn sets this flag, so it would be true had Serve returned or
  // thrown on the failed accepts.
  EXPECT_FALSE(serve_ended);
  // One error for the run of failures; the repeats are warnings.
  EXPECT_EQ(log.LinesContaining("Failed to accept a connection").size(), 1u);
}

// Covers the text form of addresses first, then real binding: a free port chosen by the system, a
// port already in use, and an address without a host.
TEST(ListenTest, ParsesAddressesAndReportsATakenPort) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    uint16_t port;
  };
  // The refused forms are a port without its colon, a port above 65535, an IPv6 address without
  // brackets, whose last colon would be ambiguous, and an empty port. Brackets are needed in the
  // text but are not part of the parsed host: "[::1]:9000" gives "::1".
  for (const auto& c : std::vector<Case>{{":8090", true, "", 8090},
                                         {"localhost:80", true, "localhost", 80},
                                         {"[::1]:9000", true, "::1", 9000},
                                         {"0.0.0.0:0", true, "0.0.0.0", 0},
                                         {"8090", false, "", 0},
                                         {":70000", false, "", 0},
                                         {"::1:80", false, "", 0},
                                         {"host:", false, "", 0}}) {
    auto parsed = ParseListenAddress(c.text);
    // An ASSERT rather than an EXPECT, since the lines below dereference the result and may do so
    // only when parsing succeeded.
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed->host, c.host) << c.text;
      EXPECT_EQ(parsed->port, c.port) << c.text;
    }
  }

  boost::asio::io_context context;
  auto first = Listen(context.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The first listener stays alive to the end of the test and keeps its port bound, which is what
  // makes the second Listen on the same address fail.
  std::string taken = "127.0.0.1:" + std::to_string(first->Port());
  auto second = Listen(context.get_executor(), taken);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "listen tcp " + taken + ": bind: Address already in use");

  auto dual_stack = Listen(context.get_executor(), ":0");
  ASSERT_TRUE(dual_stack.ok()) << dual_stack.error().Message();
  // Port() gives the port the system chose, not the 0 that was asked for.
  EXPECT_NE(dual_stack->Port(), 0);
}

}  // namespace
}  // namespace orlane::http
