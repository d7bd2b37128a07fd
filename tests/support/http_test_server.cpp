/*
 * Holds both ends of a test conversation: a server whose context is run by two threads, and a
 * client that makes synchronous calls on the caller's thread. The client's reads share one buffer,
 * so bytes received beyond the current answer are kept for the next read. ReadHead leaves its
 * parser behind for ReadChunk to continue, while ReadAnswer uses a parser of its own. Fetch
 * strings the client calls together for a single exchange.
 */
#include "http_test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "http/server.h"

namespace orlane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct TestHttpServer::Impl {
  asio::io_context context;
  std::vector<std::thread> threads;
};

TestHttpServer::TestHttpServer(http::Router& router, http::ServerLimits limits) : impl_(std::make_unique<Impl>()) {
  auto listener = http::Listen(impl_->context.get_executor(), "127.0.0.1:0");
  if (!listener) throw std::runtime_error(listener.error().Message());
  port_ = listener->Port();
  // Serving is spawned before the threads start, so that run() finds work and does not return at
  // once.
  asio::co_spawn(impl_->context, http::Serve(std::move(*listener), router, limits), asio::detached);
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([this] { impl_->context.run(); });
}

TestHttpServer::~TestHttpServer() {
  // Both threads must have left run() before impl_ frees the context they use.
  impl_->context.stop();
  for (auto& thread : impl_->threads) thread.join();
}

struct HttpConnection::Impl {
  asio::io_context context;
  tcp::socket socket{context};
  beast::flat_buffer buffer;
  // Null until ReadHead() is called.
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> streaming;
};

HttpConnection::HttpConnection(uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::SendRaw(std::string_view bytes) {
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()));
}

// The caller's lines follow Host, and Content-Length is added only for a non-empty body. POST to
// /a with body "hi" sends the request line, Host, the caller's lines, "Content-Length: 2", an
// empty line and "hi". To announce a body and send it later, pass the length as a header and use
// SendRaw.
void HttpConnection::SendRequest(std::string_view method, std::string_view target,
                                 const std::vector<std::string>& headers, std::string_view body) {
  std::string text;
  text += method;
  text += ' ';
  text += target;
  text += " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& line : headers) text += line + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  SendRaw(text);
}

namespace {
template <class Fields>
http::HeaderMap CopyHeaders(const Fields& fields) {
  http::HeaderMap headers;
  for (const auto& field : fields) headers.Add(field.name_string(), field.value());
  return headers;
}
}  // namespace

HttpAnswer HttpConnection::ReadAnswer(bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  // One GiB, in place of Beast's much smaller default, so that large answers can be read.
  parser.body_limit(1024 * 1024 * 1024);
  // An answer to HEAD may carry a Content-Length without a body; unless told to skip it, the
  // parser would wait for bytes that never come.
  parser.skip(head);
  bhttp::read(impl_->socket, impl_->buffer, parser);
  auto message = parser.release();
  return HttpAnswer{static_cast<int>(message.result_int()), CopyHeaders(message), std::move(message.body())};
}

HttpAnswer HttpConnection::ReadHead() {
  // A parser handles one message only, so each streamed answer gets a new one.
  impl_->streaming = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
  impl_->streaming->body_limit(1024 * 1024 * 1024);
  bhttp::read_header(impl_->socket, impl_->buffer, *impl_->streaming);
  const auto& message = impl_->streaming->get();
  return HttpAnswer{static_cast<int>(message.result_int()), CopyHeaders(message), {}};
}

// Needs a preceding ReadHead(). Returns whatever body bytes one read yields, which need not match
// the chunks the server sent, and "" once the body is complete.
std::string HttpConnection::ReadChunk() {
  auto& parser = *impl_->streaming;
  char data[64 * 1024];
  for (;;) {
    parser.get().body().data = data;
    parser.get().body().size = sizeof data;
    beast::error_code ec;
    bhttp::read_some(impl_->socket, impl_->buffer, parser, ec);
    // need_buffer only says that `data` is full, which is no failure here.
    if (ec && ec != bhttp::error::need_buffer) throw beast::system_error(ec);
    // The parser lowers size to the space left: 100 decoded bytes leave 65436 of 65536, so got is
    // 100. A read that brought only chunk framing gives 0 and the loop goes on.
    size_t got = sizeof data - parser.get().body().size;
    if (got > 0 || parser.is_done()) return std::string(data, got);
  }
}

namespace {
// Waits up to `within` for `events` on the socket; true when one of them (or an error) is there.
bool WaitFor(tcp::socket& socket, short events, std::chrono::milliseconds within) {
  pollfd entry{socket.native_handle(), events, 0};
  // A timeout gives 0 and a failed poll -1; both count as not ready.
  return ::poll(&entry, 1, static_cast<int>(within.count())) > 0;
}
}  // namespace

bool HttpConnection::ClosedByServer(std::chrono::milliseconds within) {
  // Unread bytes of an answer count as still open, without looking at the socket.
  if (impl_->buffer.size() > 0) return false;
  if (!WaitFor(impl_->socket, POLLIN, within)) return false;
  char byte;
  beast::error_code ec;
  // Poll reports data and end of stream alike as readable; reading one byte tells them apart.
  impl_->socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

bool HttpConnection::Readable(std::chrono::milliseconds within) {
  return impl_->buffer.size() > 0 || WaitFor(impl_->socket, POLLIN, within);
}

// `within` limits each wait, not the whole call: every partial send starts it afresh.
bool HttpConnection::TrySendRaw(std::string_view bytes, std::chrono::milliseconds within) {
  while (!bytes.empty()) {
    if (!WaitFor(impl_->socket, POLLOUT, within)) return false;
    // MSG_DONTWAIT turns a full send buffer into EAGAIN instead of blocking, and MSG_NOSIGNAL
    // turns a closed connection into an error instead of a SIGPIPE that would kill the test
    // process.
    ssize_t sent = ::send(impl_->socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

void HttpConnection::Close() {
  // The peer may have closed first, so errors from either step are dropped.
  beast::error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
}

void HttpConnection::CloseSending() { impl_->socket.shutdown(tcp::socket::shutdown_send); }

void HttpConnection::Reset() {
  // A linger time of zero makes close() send a reset and discard unsent data.
  impl_->socket.set_option(asio::socket_base::linger(true, 0));
  impl_->socket.close();
}

HttpAnswer Fetch(uint16_t port, std::string_view method, std::string_view target,
                 const std::vector<std::string>& headers, std::string_view body) {
  HttpConnection connection(port);
  connection.SendRequest(method, target, headers, body);
  return connection.ReadAnswer(method == "HEAD");
}

}  // namespace orlane::test
