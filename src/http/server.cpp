#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "http/metrics.h"
#include "http/no_store.h"
#include "logging/log.h"
#include "util/env.h"

namespace orlane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// The most read from a client at once.
constexpr size_t kReadSize = 16 * 1024;
// The most handed to the socket in one write.
constexpr size_t kWriteSize = 64 * 1024;
// A connection closed while its client may still be sending (a refused or unread body) is
// drained for this long and this much first, so that the client reads the answer rather than
// a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kMaxLingerBytes = 256 * 1024;

class Connection;

// The answer writer of a connection, used for one answer after the other.
class ConnectionWriter : public ResponseWriter {
 public:
  explicit ConnectionWriter(Connection& connection) : connection_(connection) {}

  // Ready for the answer to a request (a HEAD request, from an HTTP/1.1 client, that may keep
  // the connection open).
  void Begin(bool head, bool http11, bool keep_alive) {
    Reset();
    head_request_ = head;
    chunked_allowed_ = http11;
    close_after_ = !keep_alive;
  }
  // Gives back what the last answer held beyond a little.
  using ResponseWriter::Reset;
  // Drops what a failed handler set and buffered (status, header fields, body) while nothing of
  // it has been sent, so that another answer can take its place; the request's flags stay.
  void DiscardUnsentAnswer() {
    bool head = head_request_, chunked = chunked_allowed_, close = close_after_, refused = streams_refused_;
    Reset();
    head_request_ = head;
    chunked_allowed_ = chunked;
    close_after_ = close;
    streams_refused_ = refused;
  }

  bool CloseAfter() const { return close_after_; }
  // The connection closes after this answer ("Connection: close" unless the head is out).
  void CloseAfterAnswer() { close_after_ = true; }
  // The client has closed its sending side: no stream from now on (see Flush()).
  void RefuseStreams() { streams_refused_ = true; }

 protected:
  asio::awaitable<bool> Transmit(std::span<const std::string_view> pieces) override;

 private:
  Connection& connection_;
};

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Failures of the HTTP parser (as opposed to the socket): the request itself is at fault.
bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

// One client connection: reads requests one after the other, answers each through the router,
// and holds the client to the limits. Everything runs on the connection's strand, in two tasks
// that keep the connection alive: one serves the requests (each handler runs inside it), the
// other enforces the deadlines. A third task watches the client only while a handler waits for
// something, so that a client that leaves cancels it.
class Connection final : public BodySource, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Router& router, const ServerLimits& limits)
      : socket_(std::move(socket)),
        router_(router),
        limits_(limits),
        buffer_(limits.max_head_bytes),
        writer_(*this),
        deadline_timer_(socket_.get_executor(), Clock::time_point::max()),
        watch_ended_(socket_.get_executor(), Clock::time_point::max()) {}

  // Serves requests until the client leaves, a limit is hit or an answer ends the connection;
  // then closes it.
  void Start() {
    auto executor = socket_.get_executor();
    asio::co_spawn(
        executor, EnforceDeadlines(),
        asio::bind_cancellation_slot(stop_deadlines_.slot(), [self = shared_from_this()](std::exception_ptr) {}));
    asio::co_spawn(
        executor, ServeRequests(),
        asio::bind_cancellation_slot(cancel_handler_.slot(), [self = shared_from_this()](std::exception_ptr) {
          self->stop_deadlines_.emit(asio::cancellation_type::terminal);
        }));
  }

  // Writes `pieces` (at most six) to the client. A client that takes none of the bytes for the idle limit is
  // gone: the write fails, and the request being answered is marked (which cancels its handler).
  // A client that keeps taking bytes is never cut, however long the answer.
  asio::awaitable<bool> Send(std::span<const std::string_view> pieces) {
    std::array<asio::const_buffer, 6> buffers;
    size_t count = std::min(pieces.size(), buffers.size());
    for (size_t i = 0; i < count; ++i) buffers[i] = asio::buffer(pieces[i].data(), pieces[i].size());
    size_t progress = 0;
    SetDeadline(limits_.idle_timeout);
    auto [ec, written] = co_await asio::async_write(
        socket_, std::span<const asio::const_buffer>(buffers.data(), count),
        [this, &progress](const boost::system::error_code& error, size_t transferred) -> size_t {
          if (error) return 0;
          if (transferred != progress) {
            progress = transferred;
            SetDeadline(limits_.idle_timeout);
          }
          return kWriteSize;
        },
        kUseTuple);
    bool timed_out = timed_out_;
    ClearDeadline();
    if (ec && timed_out && handler_running_) request_.MarkClientGone();
    co_return !ec;
  }

  // Reads the body of the current request (called through Request::ReadBody by the router).
  asio::awaitable<bool> ReadBody(std::string& body, ResponseWriter& w) override {
    if (expect_continue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kUseTuple);
      if (ec) {
        request_.MarkClientGone();
        co_return false;
      }
    }
    SetDeadline(limits_.body_timeout);
    auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, *parser_, kUseTuple);
    bool timed_out = timed_out_;
    ClearDeadline();
    if (!ec) {
      body = std::move(parser_->get().body());
      body_unread_ = false;
      WatchWhenTheHandlerWaits();  // the client can be watched from now on
      co_return true;
    }
    if (timed_out) {
      co_await Refuse(w, 408, "408 Request Timeout");
    } else if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow) {
      co_await Refuse(w, 413, "413 Request Entity Too Large");
    } else if (IsParseError(ec)) {
      co_await Refuse(w, 400, "400 Bad Request");
    } else {
      request_.MarkClientGone();
    }
    co_return false;
  }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  asio::awaitable<void> ServeRequests() {
    for (bool first = true;; first = false) {
      if (!first && buffer_.size() == 0 && (peer_done_ || !co_await AwaitNextRequest())) break;
      SetDeadline(limits_.header_timeout);
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits_.max_head_bytes, UINT32_MAX)));
      parser_->body_limit(limits_.max_body_bytes);
      auto [headError, headBytes] = co_await bhttp::async_read_header(socket_, buffer_, *parser_, kUseTuple);
      ClearDeadline();
      if (headError) {
        if (headError == bhttp::error::header_limit || headError == bhttp::error::buffer_overflow) {
          co_await RefuseBare(431, "431 Request Header Fields Too Large");
        } else if (headError == bhttp::error::body_limit) {
          // The announced Content-Length is already too large.
          co_await RefuseBare(413, "413 Request Entity Too Large");
        } else if (IsParseError(headError) && headError != bhttp::error::end_of_stream) {
          co_await RefuseBare(400, "400 Bad Request");
        }
        break;
      }

      const auto& head = parser_->get();
      if (head.count(bhttp::field::transfer_encoding) != 0 && !parser_->chunked()) {
        // A body whose codings do not end in chunked has no length one can tell: taking it
        // for none would read the body's bytes as the next request.
        co_await RefuseBare(400, "400 Bad Request");
        break;
      }
      bool http11 = head.version() >= 11;
      writer_.Begin(head.method() == bhttp::verb::head, http11, http11 && head.keep_alive());
      request_.Reset(head.method_string(), head.target());
      for (const auto& field : head) request_.AddHeader(field.name_string(), field.value());
      if (!request_.Valid()) {
        const auto refused_at = Clock::now();
        co_await Refuse(writer_, 400, "400 Bad Request");
        UnmatchedRequests().Record(request_.Method(), writer_.Status(), SecondsSince(refused_at));
        co_await writer_.Finish();
        break;
      }
      expect_continue_ = http11 && EqualsIgnoreCase(head[bhttp::field::expect], "100-continue");
      body_unread_ = !parser_->is_done();
      if (body_unread_) request_.SetBodySource(this);

      bool completable = co_await Answer();

      // A handler cancelled because its client left has nothing to say, and an answer cut short
      // by a failure is not ended: the client must not take it for complete.
      if (request_.ClientGone() || !completable) break;
      if (body_unread_) {
        // The body was never read: the client may still be sending it.
        writer_.CloseAfterAnswer();
        linger_ = true;
      }
      bool written = co_await writer_.Finish();
      if (!written || writer_.CloseAfter()) break;
      // An idle connection holds only what a usual request needs: the request, the parser's copy
      // of the head and the read buffer give back what a large head took.
      request_.Clear();
      writer_.Reset();
      parser_.reset();
      if (buffer_.size() == 0 && buffer_.capacity() > kReadSize) buffer_.shrink_to_fit();
    }
    co_await Close();
  }

  // Runs the router for the current request inside this task. The client is watched only from
  // the moment the handler waits for something: a handler that answers at once needs no watch.
  // False when the answer must not be ended (see RunHandler).
  asio::awaitable<bool> Answer() {
    if (peer_done_) writer_.RefuseStreams();
    handler_running_ = true;
    ++request_number_;
    WatchWhenTheHandlerWaits();
    const auto started = Clock::now();
    bool completable = co_await RunHandler(request_, writer_);
    handler_running_ = false;
    writer_.EndEventStream();
    RouteMetrics* route = request_.MatchedRoute();
    (route != nullptr ? *route : UnmatchedRequests())
        .Record(request_.Method(), request_.ClientGone() && !writer_.HeadSent() ? 0 : writer_.Status(),
                SecondsSince(started));
    // A handler cancelled because its client left leaves this task cancelled, and a handler may
    // have changed how its task takes cancellation: both are set back for what follows.
    if (request_.ClientGone()) co_await asio::this_coro::reset_cancellation_state();
    co_await asio::this_coro::throw_if_cancelled(true);
    co_await StopWatching();
    co_return completable;
  }

  // Waits up to the idle limit for the first bytes of the next request.
  asio::awaitable<bool> AwaitNextRequest() {
    SetDeadline(limits_.idle_timeout);
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)), kUseTuple);
    ClearDeadline();
    if (ec == asio::error::eof) peer_done_ = true;
    if (ec) co_return false;
    buffer_.commit(n);
    co_return true;
  }

  // Runs the router for one request. An exception from a handler whose client is still there is
  // a failure: while nothing was sent, whatever the handler set or buffered is dropped for a 500;
  // once the head is out, false is returned and the answer must be left unended.
  asio::awaitable<bool> RunHandler(Request& req, ConnectionWriter& w) {
    std::optional<std::string> failure;
    try {
      co_await router_.Dispatch(req, w);
    } catch (const boost::system::system_error& e) {
      if (!req.ClientGone()) failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // The handler's frame is gone: its client-gone actions must not run any more.
    req.DropClientGoneActions();
    if (!failure) co_return true;
    logging::Error("HTTP handler failed", {{"method", req.Method()}, {"path", req.Path()}, {"error", *failure}});
    if (req.ClientGone()) co_return true;
    if (w.HeadSent()) co_return false;
    w.DiscardUnsentAnswer();
    SetNoStoreHeaders(w.Headers());
    co_await SendText(w, 500, "Internal Server Error");
    co_return true;
  }

  // Starts watching the client once the handler of the current request waits for something:
  // what is posted to the strand runs only when this task waits, that is when the handler
  // waits or when it has returned.
  void WatchWhenTheHandlerWaits() {
    asio::post(socket_.get_executor(), [self = shared_from_this(), number = request_number_] {
      if (!self->handler_running_ || self->request_number_ != number) return;
      if (self->watching_ || self->body_unread_ || self->peer_done_) return;
      self->watching_ = true;
      asio::co_spawn(self->socket_.get_executor(), self->WatchPeer(),
                     asio::bind_cancellation_slot(self->stop_watch_.slot(), [self](std::exception_ptr) {
                       self->watching_ = false;
                       self->watch_ended_.cancel();
                     }));
    });
  }

  // Ends the watch, if any, and waits until it has ended.
  asio::awaitable<void> StopWatching() {
    if (!watching_) co_return;
    stop_watch_.emit(asio::cancellation_type::terminal);
    while (watching_) co_await watch_ended_.async_wait(kUseTuple);
  }

  // Reads from the client while the handler waits, once its body (if any) has been read. Bytes
  // of a pipelined next request are kept in the buffer. A client that resets or fails the
  // connection is gone: the request is marked and the handler cancelled. A client that closes
  // its sending side is gone too when the answer is a stream; otherwise it still gets its answer
  // (and the answers to requests it sent before).
  asio::awaitable<void> WatchPeer() {
    while (handler_running_ && !peer_done_) {
      size_t room = beast::read_size(buffer_, kReadSize);
      if (room == 0) co_return;  // read ahead as far as allowed: stop watching
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(room), kUseTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec == asio::error::eof) {
        peer_done_ = true;
        writer_.RefuseStreams();
        if (!writer_.Streaming()) co_return;
      }
      if (ec) {
        request_.MarkClientGone();
        if (handler_running_) cancel_handler_.emit(asio::cancellation_type::terminal);
        co_return;
      }
      buffer_.commit(n);
    }
  }

  // Closes the connection once the current deadline passes: cancels what is pending on the
  // socket and marks the time-out. The timer is moved only when a deadline comes closer.
  asio::awaitable<void> EnforceDeadlines() {
    for (;;) {
      auto [ec] = co_await deadline_timer_.async_wait(kUseTuple);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      if (ec) continue;  // moved closer; already re-armed
      if (Clock::now() < deadline_) {
        deadline_timer_.expires_at(deadline_);
        continue;
      }
      timed_out_ = true;
      deadline_ = Clock::time_point::max();
      deadline_timer_.expires_at(deadline_);
      beast::error_code ignored;
      socket_.cancel(ignored);
    }
  }

  void SetDeadline(Clock::duration limit) {
    deadline_ = Clock::now() + limit;
    timed_out_ = false;
    if (deadline_ < deadline_timer_.expiry()) deadline_timer_.expires_at(deadline_);
  }
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }

  // Answers with a plain-text refusal that is not to be stored and closes the connection
  // afterwards.
  asio::awaitable<void> Refuse(ResponseWriter& w, int status, std::string_view text) {
    linger_ = true;
    w.Headers().Set("Connection", "close");
    SetNoStoreHeaders(w.Headers());
    co_await SendText(w, status, text);
  }
  // The same for a request that could not even be parsed.
  asio::awaitable<void> RefuseBare(int status, std::string_view text) {
    writer_.Begin(false, true, false);
    co_await Refuse(writer_, status, text);
    co_await writer_.Finish();
  }

  asio::awaitable<void> Close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (linger_ && !peer_done_) {
      SetDeadline(kLingerTime);
      for (size_t drained = 0; drained < kMaxLingerBytes;) {
        buffer_.clear();
        auto [ec, n] =
            co_await socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)), kUseTuple);
        if (ec) break;
        drained += n;
      }
      ClearDeadline();
    }
    socket_.close(ignored);
  }

  tcp::socket socket_;
  Router& router_;
  const ServerLimits limits_;
  beast::flat_buffer buffer_;  // never larger than the head limit
  std::optional<Parser> parser_;
  Request request_;          // the request being answered
  ConnectionWriter writer_;  // its answer
  uint64_t request_number_ = 0;
  bool handler_running_ = false;
  bool expect_continue_ = false;
  bool body_unread_ = false;  // the current request's body is still in the socket
  bool linger_ = false;
  // The client has closed its sending side. The socket is not read again: after the end of
  // the stream has been reported once, a further read would wait for good.
  bool peer_done_ = false;
  asio::steady_timer deadline_timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timed_out_ = false;
  // Cancels the task that serves the requests, and so the handler running in it.
  asio::cancellation_signal cancel_handler_;
  asio::cancellation_signal stop_deadlines_;
  asio::cancellation_signal stop_watch_;
  bool watching_ = false;
  // Never fires: StopWatching waits on it until the watch has ended.
  asio::steady_timer watch_ended_;
};

asio::awaitable<bool> ConnectionWriter::Transmit(std::span<const std::string_view> pieces) {
  return connection_.Send(pieces);
}

// Accept failures that pass (out of descriptors or memory, an aborted handshake).
bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec.value() == ENFILE;
}

// A whole positive number from the environment, at most `max`; nothing when unset or empty.
util::Result<std::optional<uint64_t>> PositiveNumberSetting(const char* name, uint64_t max) {
  std::string text = util::GetEnv(name);
  if (text.empty()) return std::optional<uint64_t>();
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > max) {
    return util::Error("invalid " + std::string(name) + ": " + text);
  }
  return std::optional<uint64_t>(value);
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
  if (colon == std::string_view::npos)
    return util::Error("address " + std::string(address) + ": missing port in address");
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
    auto results = resolver.resolve(parsed->host, std::to_string(parsed->port), tcp::resolver::numeric_service, ec);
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

util::Result<ServerLimits> ServerLimitsFromEnvironment() {
  ServerLimits limits;
  // Up to about a century: far beyond any sane limit, far from overflowing the clock.
  constexpr uint64_t kMaxSeconds = uint64_t{1} << 31;
  for (auto [name, limit] :
       {std::pair{"HTTP_HEADER_TIMEOUT", &limits.header_timeout}, std::pair{"HTTP_BODY_TIMEOUT", &limits.body_timeout},
        std::pair{"HTTP_IDLE_TIMEOUT", &limits.idle_timeout}}) {
    auto seconds = PositiveNumberSetting(name, kMaxSeconds);
    if (!seconds) return seconds.error();
    if (*seconds) *limit = std::chrono::seconds(**seconds);
  }
  auto body_bytes = PositiveNumberSetting("HTTP_MAX_BODY_BYTES", SIZE_MAX);
  if (!body_bytes) return body_bytes.error();
  if (*body_bytes) limits.max_body_bytes = **body_bytes;
  return limits;
}

asio::awaitable<util::Status> Serve(Listener listener, Router& router, ServerLimits limits) {
  tcp::acceptor& acceptor = listener.state_->acceptor;
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    auto [ec] = co_await acceptor.async_accept(socket, kUseTuple);
    if (ec == asio::error::operation_aborted) {
      co_return util::Error("accept tcp " + listener.state_->address + ": " + ec.message());
    }
    if (ec) {
      // The first failure of a run that is not one of the passing kinds is an error worth
      // telling; repeats and passing kinds are warnings. Accepting goes on either way.
      if (pause.count() == 0 && !IsTemporaryAcceptError(ec)) {
        logging::Error("Failed to accept a connection", {{"error", ec.message()}});
      } else {
        logging::Warn("Temporary accept failure", {{"error", ec.message()}});
      }
      pause = std::min(std::max(pause * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      asio::steady_timer wait(acceptor.get_executor(), pause);
      co_await wait.async_wait(kUseTuple);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(std::move(socket), router, limits)->Start();
  }
}

asio::awaitable<util::Status> Serve(asio::any_io_executor executor, std::string_view address, Router& router,
                                    ServerLimits limits) {
  auto listener = Listen(executor, address);
  if (!listener) co_return listener.error();
  co_return co_await Serve(std::move(*listener), router, limits);
}

}  // namespace orlane::http
