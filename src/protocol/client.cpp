#include "protocol/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <charconv>

#include "logging/log.h"
#include "protocol/line_reader.h"
#include "protocol/streaming_client.h"

namespace orlane::protocol {

using asio::ip::tcp;

const std::string streamingLine = std::to_string(StatusCodeStreaming) + " STREAMING";
const std::string finLine = std::to_string(StatusCodeFin) + " FIN";

util::Error ErrInvalidResponseLine() { return util::Error("invalid response line"); }
util::Error ErrNotStreamingResponse() { return util::Error("not a streaming response"); }

std::string AgentAddress(std::string_view host, std::uint16_t port) {
  std::string address;
  if (host.find(':') != std::string_view::npos) {
    address.append("[").append(host).append("]");
  } else {
    address.append(host);
  }
  return address + ":" + std::to_string(port);
}

std::string Request::buildCommandLine() const { return Command + " " + Action + " " + Version; }

std::string Request::Encode(std::string_view token) const {
  std::string text = buildCommandLine();
  text.append("\nToken: ").append(token);
  if (Payload) text.append("\n\n").append(*Payload);
  text.push_back('\n');
  return text;
}

Request MakeRequest(std::string_view command, std::string_view action, std::string_view version) {
  Request request;
  request.Command = command;
  request.Action = action;
  request.Version = version;
  return request;
}

class Connection {
 public:
  explicit Connection(tcp::socket socket) : socket(std::move(socket)) {}
  tcp::socket socket;  // closed by its destructor
};

namespace {

struct StatusLineFields {
  std::string code;
  std::string text;
};

// Splits at every single blank; only "code text" (two fields) is a status line.
std::optional<StatusLineFields> SplitStatusLine(const std::string& line) {
  std::size_t blank = line.find(' ');
  if (blank == std::string::npos || line.find(' ', blank + 1) != std::string::npos) return std::nullopt;
  return StatusLineFields{line.substr(0, blank), line.substr(blank + 1)};
}

// An optional sign followed by decimal digits that fit into 64 bits.
std::optional<std::int64_t> ParseDecimal(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty() || field.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

asio::awaitable<util::Status> WriteRequest(tcp::socket& socket, const Request& request, const AgentEndpoint& server) {
  std::string text = request.Encode(server.token);
  auto [ec, written] = co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return util::Error::Network("write tcp " + AgentAddress(server.host, server.port) + ": " + ec.message());
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return util::Status();
}

}  // namespace

ClientBase::ClientBase(AgentEndpoint server) : server_(std::move(server)) {}
ClientBase::ClientBase(ClientBase&&) noexcept = default;
ClientBase& ClientBase::operator=(ClientBase&&) noexcept = default;
ClientBase::~ClientBase() = default;

asio::awaitable<util::Status> ClientBase::Connect() {
  auto executor = co_await asio::this_coro::executor;
  const std::string address = AgentAddress(server_.host, server_.port);
  tcp::socket socket(executor);
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(server_.host, ec);
  if (!ec) {
    tcp::endpoint endpoint(ip, server_.port);
    std::tie(ec) = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  } else {
    tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
        server_.host, std::to_string(server_.port), asio::as_tuple(asio::use_awaitable));
    ec = resolve_ec;
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) co_return util::Error::Network("dial tcp " + address + ": " + ec.message());
  conn_ = std::make_unique<Connection>(std::move(socket));
  co_return util::Status();
}

asio::awaitable<util::Result<RawResponse>> ClientBase::SendRaw(const Request& request) {
  if (!conn_) {
    util::Status connected = co_await Connect();
    if (!connected) co_return connected.error();
  }
  std::unique_ptr<Connection> connection = std::move(conn_);
  tcp::socket& socket = connection->socket;

  util::Status written = co_await WriteRequest(socket, request, server_);
  if (!written) co_return written.error();

  LineReader reader(socket, kMaxLineLength);
  std::optional<std::string> status_line = co_await reader.Next();
  RawResponse response;
  if (!status_line) {
    response.StatusCode = StatusCodeSuccess;
    response.StatusText = std::to_string(StatusCodeSuccess) + " ";
    co_return response;
  }
  std::optional<StatusLineFields> fields = SplitStatusLine(*status_line);
  if (!fields) co_return ErrInvalidResponseLine();
  std::optional<std::int64_t> code = ParseDecimal(fields->code);
  if (!code) co_return ErrInvalidResponseLine();
  response.StatusCode = *code;
  response.StatusText = std::move(fields->text);
  while (std::optional<std::string> line = co_await reader.Next()) response.Body += *line;
  co_return response;
}

asio::awaitable<util::Status> StreamingClient::SendStreamingRequest(const Request& request, MessageChannel& out,
                                                                    Context& ctx) {
  using namespace asio::experimental::awaitable_operators;
  if (!client_.conn_) {
    util::Status connected = co_await client_.Connect();
    if (!connected) co_return connected.error();
  }
  std::unique_ptr<Connection> connection = std::move(client_.conn_);
  tcp::socket& socket = connection->socket;
  // Shutting the descriptor down wakes a pending read or write at once; the registration is
  // removed (below, by its destructor) before the socket itself is closed.
  const int descriptor = socket.native_handle();
  Context::Registration close_on_cancel = ctx.OnCancel([descriptor] { ::shutdown(descriptor, SHUT_RDWR); });

  util::Status written = co_await WriteRequest(socket, request, client_.server_);
  if (!written) co_return ctx.Cancelled() ? Context::Err() : written.error();

  LineReader reader(socket, kMaxLineLength);
  std::optional<std::string> status_line = co_await reader.Next();
  if (!status_line) co_return ctx.Cancelled() ? Context::Err() : util::Error("EOF");
  std::optional<StatusLineFields> fields = SplitStatusLine(*status_line);
  if (!fields) co_return ErrInvalidResponseLine();
  std::optional<std::int64_t> code = ParseDecimal(fields->code);
  if (!code) co_return util::Error("invalid status code \"" + fields->code + "\": not a decimal number");
  if (*code != StatusCodeStream) co_return ErrNotStreamingResponse();

  co_await reader.Next();
  co_await reader.Next();

  const boost::system::error_code no_error;
  std::string previous;
  while (std::optional<std::string> line = co_await reader.Next()) {
    if (!line->empty()) logging::Debug(*line);
    if (*line == finLine) {
      if (!previous.empty()) co_await out.async_send(no_error, previous, asio::as_tuple(asio::use_awaitable));
      break;
    }
    if (*line == streamingLine) {
      co_await reader.Next();
      std::string message = (co_await reader.Next()).value_or(std::string());
      if (message.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
        auto handed_over = co_await (out.async_send(no_error, message, asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
        if (handed_over.index() == 1) co_return Context::Err();
      }
      previous = std::move(message);
      continue;
    }
    previous = std::move(*line);
  }
  if (ctx.Cancelled()) co_return Context::Err();
  co_return util::Status();
}

}  // namespace orlane::protocol
