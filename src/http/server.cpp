#include "http/server.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <optional>

#include "logging/log.h"

namespace orlane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Bytes of a pipelined next request kept while a handler runs; beyond that the connection is no
// longer watched for the client going away until the handler ends.
constexpr size_t kMaxReadAhead = 1024 * 1024;

// The answer writer of one request on one connection.
class ConnectionWriter : public ResponseWriter {
 public:
  ConnectionWriter(tcp::socket& socket, bool head, bool http11, bool keepAlive) : socket_(socket) {
    headRequest_ = head;
    chunkedAllowed_ = http11;
    closeAfter_ = !keepAlive;
  }

  bool CloseAfter() const { return closeAfter_; }

 protected:
  asio::awaitable<bool> Transmit(std::span<const std::string_view> pieces) override {
    std::array<asio::const_buffer, 6> buffers;
    size_t count = std::min(pieces.size(), buffers.size());
    for (size_t i = 0; i < count; ++i) buffers[i] = asio::buffer(pieces[i].data(), pieces[i].size());
    auto [ec, written] = co_await asio::async_write(
        socket_, std::span<const asio::const_buffer>(buffers.data(), count), kUseTuple);
    co_return !ec;
  }

 private:
  tcp::socket& socket_;
};

// Writes a complete minimal answer outside the router (malformed requests).
asio::awaitable<void> SendBare(tcp::socket& socket, int status, std::string_view text) {
  ConnectionWriter w(socket, false, true, false);
  co_await SendText(w, status, text);
  co_await w.Finish();
}

// Runs the router for one request; an exception from a handler becomes a 500 when nothing was sent.
asio::awaitable<void> RunHandler(Router& router, Request& req, ConnectionWriter& w) {
  std::optional<std::string> failure;
  try {
    co_await router.Dispatch(req, w);
    // The handler's frame is gone: its client-gone actions must not run any more.
    req.DropClientGoneActions();
    co_return;
  } catch (const boost::system::system_error& e) {
    if (!req.ClientGone() && e.code() != asio::error::operation_aborted) failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  req.DropClientGoneActions();
  if (!failure) co_return;
  logging::Error("HTTP handler failed",
                 {{"method", req.Method()}, {"path", req.Path()}, {"error", *failure}});
  if (!w.HeadSent() && !req.ClientGone()) {
    co_await SendText(w, 500, "Internal Server Error");
  }
}

// Reads from the client while a handler runs. Bytes of a pipelined next request are kept in
// `buffer`; end of stream or an error means the client went away: the request is marked and the
// function returns, which cancels the handler.
asio::awaitable<void> WatchPeer(tcp::socket& socket, beast::flat_buffer& buffer, Request& req) {
  while (buffer.size() < kMaxReadAhead) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(16 * 1024), kUseTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      req.MarkClientGone();
      co_return;
    }
    buffer.commit(n);
  }
  // Enough read ahead: wait without watching until the handler is done.
  asio::steady_timer idle(socket.get_executor(), asio::steady_timer::time_point::max());
  co_await idle.async_wait(kUseTuple);
}

Request MakeRequest(bhttp::request<bhttp::string_body>&& message) {
  HeaderMap headers;
  for (const auto& field : message) headers.Add(field.name_string(), field.value());
  return Request(std::string(message.method_string()), std::string(message.target()),
                 std::move(headers), std::move(message.body()));
}

asio::awaitable<void> Session(tcp::socket socket, Router& router) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeadBytes));
    parser.body_limit(kMaxRequestBodyBytes);

    auto [headError, headBytes] = co_await bhttp::async_read_header(socket, buffer, parser, kUseTuple);
    if (headError == bhttp::error::end_of_stream || headError == asio::error::eof ||
        headError == asio::error::connection_reset) {
      break;
    }
    if (headError) {
      if (headError == bhttp::error::header_limit) {
        co_await SendBare(socket, 431, "431 Request Header Fields Too Large");
      } else if (headError == bhttp::error::body_limit) {
        // The announced Content-Length is already too large.
        co_await SendBare(socket, 413, "413 Request Entity Too Large");
      } else if (headError != asio::error::operation_aborted) {
        co_await SendBare(socket, 400, "400 Bad Request");
      }
      break;
    }
    if (EqualsIgnoreCase(parser.get()[bhttp::field::expect], "100-continue") && !parser.is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kUseTuple);
      if (ec) break;
    }
    if (!parser.is_done()) {
      auto [bodyError, bodyBytes] = co_await bhttp::async_read(socket, buffer, parser, kUseTuple);
      if (bodyError == bhttp::error::body_limit) {
        co_await SendBare(socket, 413, "413 Request Entity Too Large");
        break;
      }
      if (bodyError) {
        if (bodyError != bhttp::error::end_of_stream && bodyError != asio::error::eof) {
          co_await SendBare(socket, 400, "400 Bad Request");
        }
        break;
      }
    }

    auto message = parser.release();
    bool keepAlive = message.keep_alive() && message.version() >= 11;
    ConnectionWriter w(socket, message.method() == bhttp::verb::head, message.version() >= 11, keepAlive);
    Request req = MakeRequest(std::move(message));
    if (!req.Valid()) {
      co_await SendBare(socket, 400, "400 Bad Request");
      break;
    }

    auto executor = co_await asio::this_coro::executor;
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor, RunHandler(router, req, w), asio::deferred),
        asio::co_spawn(executor, WatchPeer(socket, buffer, req), asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    // A client that only closed its sending side still gets the answer.
    bool written = co_await w.Finish();
    if (req.ClientGone() || !written || w.CloseAfter()) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Accept failures that pass (out of descriptors or memory, an aborted handshake).
bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec.value() == ENFILE;
}

util::Error ListenError(std::string_view address, std::string_view what) {
  return util::Error("listen tcp " + std::string(address) + ": " + std::string(what));
}

}  // namespace

struct Listener::State {
  explicit State(const asio::any_io_executor& executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
  std::string address;
};

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

uint16_t Listener::Port() const {
  beast::error_code ec;
  auto endpoint = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

util::Result<ListenAddress> ParseListenAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return util::Error("address " + std::string(address) + ": missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return util::Error("address " + std::string(address) + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return util::Error("address " + std::string(address) + ": too many colons in address");
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return util::Error("address " + std::string(address) + ": invalid port");
  }
  return ListenAddress{std::string(host), static_cast<uint16_t>(value)};
}

util::Result<Listener> Listen(const asio::any_io_executor& executor, std::string_view address) {
  auto parsed = ParseListenAddress(address);
  if (!parsed) return ListenError(address, parsed.error().Message());

  auto state = std::make_unique<Listener::State>(executor);
  state->address = std::string(address);
  tcp::acceptor& acceptor = state->acceptor;
  beast::error_code ec;

  tcp::endpoint endpoint;
  if (parsed->host.empty()) {
    // Every interface: one dual-stack IPv6 socket, or IPv4 alone where IPv6 is missing.
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      acceptor.close(ec);
      endpoint = tcp::endpoint(tcp::v4(), parsed->port);
    } else {
      endpoint = tcp::endpoint(tcp::v6(), parsed->port);
    }
  } else {
    tcp::resolver resolver(executor);
    auto results = resolver.resolve(parsed->host, std::to_string(parsed->port),
                                    tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return ListenError(address, "lookup " + parsed->host + ": " + ec.message());
    endpoint = results.begin()->endpoint();
  }
  if (!acceptor.is_open()) acceptor.open(endpoint.protocol(), ec);
  if (ec) return ListenError(address, "socket: " + ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return ListenError(address, "bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenError(address, "listen: " + ec.message());
  return Listener(std::move(state));
}

asio::awaitable<util::Status> Serve(Listener listener, Router& router) {
  tcp::acceptor& acceptor = listener.state_->acceptor;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    auto [ec] = co_await acceptor.async_accept(socket, kUseTuple);
    if (ec) {
      if (!IsTemporaryAcceptError(ec)) {
        co_return util::Error("accept tcp " + listener.state_->address + ": " + ec.message());
      }
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      logging::Warn("Temporary accept failure", {{"error", ec.message()}});
      asio::steady_timer wait(acceptor.get_executor(), backoff);
      co_await wait.async_wait(kUseTuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, Session(std::move(socket), router), asio::detached);
  }
}

asio::awaitable<util::Status> Serve(asio::any_io_executor executor, std::string_view address,
                                    Router& router) {
  auto listener = Listen(executor, address);
  if (!listener) co_return listener.error();
  co_return co_await Serve(std::move(*listener), router);
}

}  // namespace orlane::http
