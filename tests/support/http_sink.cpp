/*
 * Runs an HTTP server made of coroutines: an accept loop starts one coroutine per connection,
 * which reads a request, hands it to Record and writes the answer that comes back. All of these
 * coroutines run on the sink's single thread, while the test calls in from its own. The responder
 * and the recorded requests are shared between the two sides and guarded by mutex_, and arrived_
 * wakes a test that waits for requests.
 */
#include "http_sink.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>

#include "time_limits.h"

namespace orlane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
// Makes an operation return its error code as the first tuple element instead of throwing it.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
}

std::string SinkRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

namespace {

// A template, so that the plain socket and the TLS stream go through the same code.
template <class Stream>
asio::awaitable<void> Exchange(Stream& stream, const std::function<SinkResponse(SinkRequest)>& record) {
  beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> request;
  auto [read_ec, read] = co_await bhttp::async_read(stream, buffer, request, kAsTuple);
  // A peer that closes before sending a complete request leaves nothing recorded.
  if (read_ec) co_return;
  SinkRequest recorded;
  recorded.method = std::string(request.method_string());
  recorded.target = std::string(request.target());
  for (const auto& field : request) {
    recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  recorded.body = std::move(request.body());
  // Recording comes before the delay, so a test can see the request while its answer is still held
  // back.
  SinkResponse answer = record(std::move(recorded));
  if (answer.delay.count() > 0) {
    asio::steady_timer hold(co_await asio::this_coro::executor, answer.delay);
    co_await hold.async_wait(kAsTuple);
  }
  // Beast writes HTTP versions as major times ten plus minor, so 11 is HTTP/1.1.
  bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(answer.status), 11);
  // insert keeps repeated names, such as two Set-Cookie fields, where set would replace the first.
  for (const auto& [name, value] : answer.headers) response.insert(name, value);
  response.body() = std::move(answer.body);
  // Derives Content-Length from the body, so it must follow the body's assignment.
  response.prepare_payload();
  response.keep_alive(false);
  co_await bhttp::async_write(stream, response, kAsTuple);
}

}  // namespace

struct HttpSink::Server {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  bool use_tls = false;
  std::function<SinkResponse(SinkRequest)> record;

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
      if (ec) co_return;
      // A coroutine of its own keeps a slow handshake or a delayed answer from holding up the next
      // accept.
      asio::co_spawn(io, Connection(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Connection(tcp::socket socket) {
    if (!use_tls) {
      co_await Exchange(socket, record);
      co_return;
    }
    beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAsTuple);
    if (!handshake_ec) co_await Exchange(stream, record);
  }
};

HttpSink::HttpSink(SinkOptions options) : options_(std::move(options)), server_(std::make_unique<Server>()) {
  if (options_.tls) {
    server_->use_tls = true;
    server_->tls.use_certificate_chain(asio::buffer(options_.tls->cert_pem));
    server_->tls.use_private_key(asio::buffer(options_.tls->key_pem), asio::ssl::context::pem);
  }
  server_->record = [this](SinkRequest request) { return Record(std::move(request)); };
  tcp::endpoint endpoint(asio::ip::make_address(options_.ipv6 ? "::1" : "127.0.0.1"), options_.port);
  server_->acceptor.open(endpoint.protocol());
  server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  server_->acceptor.bind(endpoint);
  server_->acceptor.listen();
  // With port 0 the system picks the port at bind, so the real number can only be read back
  // afterwards.
  port_ = server_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(server_->io, server_->Accept(), asio::detached);
  thread_ = std::thread([this] { server_->io.run(); });
}

HttpSink::~HttpSink() {
  // Abandons connections still open; the join must come before the members that Record uses are
  // destroyed.
  server_->io.stop();
  thread_.join();
}

std::string HttpSink::Url(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") + "://" + (options_.ipv6 ? "[::1]" : "127.0.0.1") + ":" +
         std::to_string(port_) + path;
}

void HttpSink::SetResponder(std::function<SinkResponse(const SinkRequest&)> responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

SinkResponse HttpSink::Record(SinkRequest request) {
  std::function<SinkResponse(const SinkRequest&)> responder;
  {
    std::lock_guard lock(mutex_);
    // The responder runs on a copy, outside the lock, so it may call Requests() without deadlock;
    // the current request is not in that list yet.
    responder = responder_;
  }
  SinkResponse response = responder ? responder(request) : SinkResponse{};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  arrived_.notify_all();
  return response;
}

std::vector<SinkRequest> HttpSink::WaitForRequests(std::size_t count) {
  std::unique_lock lock(mutex_);
  bool arrived =
      arrived_.wait_for(lock, TimeLimit(std::chrono::seconds(20)), [&] { return requests_.size() >= count; });
  // EXPECT does not end the test, so after a timeout the returned list is shorter than `count`.
  EXPECT_TRUE(arrived) << "expected " << count << " requests, got " << requests_.size();
  return requests_;
}

std::vector<SinkRequest> HttpSink::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace orlane::test
