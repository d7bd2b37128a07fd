// The smallest Beast server that answers what bench_http_bench_server answers, as the baseline
// of bench/http-bench.sh: one coroutine per connection, keep-alive, fixed JSON for
// /api/bench/status, the built-in static files by exact path, 404 otherwise.
//
//   build/bin/bench_bare_beast_server [port]      (default 18091, on 127.0.0.1)

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "http/embedded_files.h"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Makes the awaited operations return their error code as part of a tuple instead of throwing, so
// a connection closed by the client ends its loop through a plain test.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kStatusJson = "{\"name\":\"orlane\",\"servers\":42,\"healthy\":true}\n";

// Owns its socket by value: the coroutine frame keeps it open for as long as the session runs and
// closes it when the session ends. Each turn of the loop is one request and its response.
asio::awaitable<void> Session(tcp::socket socket) {
  // Lives outside the loop because a read may take in bytes of the next request; they have to be
  // there for the next async_read.
  boost::beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> request;
    auto [readError, readBytes] = co_await bhttp::async_read(socket, buffer, request, kUseTuple);
    if (readError) break;
    // The body is a view, so its bytes must live until async_write has finished. The status text
    // and the 404 text are static, and target points into request, which lasts for the whole turn.
    bhttp::response<bhttp::span_body<const char>> response(bhttp::status::ok, request.version());
    std::string_view target = request.target();
    std::string_view body;
    if (target == "/api/bench/status") {
      response.set(bhttp::field::content_type, "application/json");
      body = kStatusJson;
    } else {
      response.result(bhttp::status::not_found);
      body = "404 page not found\n";
      for (const auto& file : orlane::http::EmbeddedStaticFiles()) {
        // The prefix is 8 characters long, so "/static/a.css" is compared as "a.css". Testing the
        // prefix first also keeps substr(8) from throwing on a shorter target.
        if (target.starts_with("/static/") && target.substr(8) == file.path) {
          response.result(bhttp::status::ok);
          response.set(bhttp::field::content_type, "text/css; charset=utf-8");
          body = file.content;
        }
      }
    }
    response.body() = std::span<const char>(body.data(), body.size());
    response.keep_alive(request.keep_alive());
    // Sets Content-Length from the body, so it has to follow the assignment of the body. On a kept
    // connection the client needs the length to know where the response ends.
    response.prepare_payload();
    auto [writeError, writeBytes] = co_await bhttp::async_write(socket, response, kUseTuple);
    if (writeError || !request.keep_alive()) break;
  }
  // The client may already be gone, so the result of the shutdown does not matter here.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor) {
  for (;;) {
    // A strand of its own for each connection: several threads run the context, and the strand
    // keeps the handlers of one session from running at the same time.
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    auto [ec] = co_await acceptor.async_accept(socket, kUseTuple);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    // Taken before the call because the order in which arguments are evaluated is not fixed: the
    // socket could be moved from before its executor is read.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, Session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 18091);
  // hardware_concurrency may return 0 when the number is not known; at least one thread is needed.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context context(static_cast<int>(threads));
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Spawned before run is called, since a context without work returns from run at once. The
  // coroutine holds a reference to acceptor, which outlives it because main stays in run.
  asio::co_spawn(context, Accept(acceptor), asio::detached);
  std::vector<std::thread> pool;
  // Counts from 1 because the main thread runs the context too: 8 threads are 7 in the pool and
  // this one.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { context.run(); });
  context.run();
  for (auto& thread : pool) thread.join();
}
