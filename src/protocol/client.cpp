/*
 * Sends line-based requests to an agent over TCP and reads its answers, either whole or as a
 * stream of messages. ClientBase resolves and dials the agent, writes the request, closes its
 * sending side and collects the answer into one RawResponse. StreamingClient uses the same
 * connection and writing steps but hands each message to a channel until the FIN line, watching a
 * Context for cancellation. Both take the connection out of conn_ for one exchange, so it is
 * closed afterwards and the next request dials again. The limits in AgentEndpoint bound the waits
 * and the sizes, and each exchange is recorded with its outcome and duration.
 */
#include "protocol/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

#include "logging/log.h"
#include "protocol/line_reader.h"
#include "protocol/metrics.h"
#include "protocol/streaming_client.h"
#include "util/env.h"

namespace orlane::protocol {

using asio::ip::tcp;

// Both markers are compared with whole lines, so a line that merely starts with one of these codes
// is ordinary text.
const std::string streamingLine = std::to_string(StatusCodeStreaming) + " STREAMING";
const std::string finLine = std::to_string(StatusCodeFin) + " FIN";

util::Error ErrInvalidResponseLine() { return util::Error("invalid response line"); }
util::Error ErrNotStreamingResponse() { return util::Error("not a streaming response"); }
namespace {
// Shared by the function that makes the error and the one that recognises it; the two work only
// while they use the same prefix.
const std::string kAnswerTooLarge = "answer longer than ";
}  // namespace

util::Error ErrAnswerTooLarge(std::size_t limit) {
  return util::Error(kAnswerTooLarge + std::to_string(limit) + " bytes");
}
// The error has no kind of its own, so it is known by the start of its text. Putting other words
// in front of the message would hide it from this test.
bool IsAnswerTooLarge(const util::Error& error) {
  return !error.IsNetwork() && error.Message().starts_with(kAnswerTooLarge);
}

std::string AgentAddress(std::string_view host, std::uint16_t port) {
  std::string address;
  // A colon in the host means an IPv6 literal. The brackets keep its colons apart from the one
  // before the port.
  if (host.find(':') != std::string_view::npos) {
    address.append("[").append(host).append("]");
  } else {
    address.append(host);
  }
  return address + ":" + std::to_string(port);
}

// All settings are read before limits is filled, and the first bad one is returned as the error,
// so a caller gets a full set or none. max_line has no setting here and keeps its default.
util::Result<AgentLimits> AgentLimitsFromEnvironment() {
  AgentLimits limits;
  auto connect = util::GetEnvSeconds("QUILLET_CONNECT_TIMEOUT", std::chrono::seconds(10));
  if (!connect) return connect.error();
  auto silence = util::GetEnvSeconds("QUILLET_SILENCE_TIMEOUT", std::chrono::seconds(60));
  if (!silence) return silence.error();
  auto transaction_silence = util::GetEnvSeconds("QUILLET_TRANSACTION_SILENCE_TIMEOUT", std::chrono::seconds(1800));
  if (!transaction_silence) return transaction_silence.error();
  auto max_answer = util::GetEnvPositive("QUILLET_MAX_ANSWER_BYTES", static_cast<long long>(kDefaultMaxAnswerBytes));
  if (!max_answer) return max_answer.error();
  auto max_sysinfo_answer =
      util::GetEnvPositive("QUILLET_MAX_SYSINFO_BYTES", static_cast<long long>(kDefaultMaxSysinfoAnswerBytes));
  if (!max_sysinfo_answer) return max_sysinfo_answer.error();
  auto allowed_networks = AllowedNetworksFromEnvironment();
  if (!allowed_networks) return allowed_networks.error();
  limits.connect = *connect;
  limits.silence = *silence;
  limits.transaction_silence = *transaction_silence;
  limits.max_answer = static_cast<std::size_t>(*max_answer);
  limits.max_sysinfo_answer = static_cast<std::size_t>(*max_sysinfo_answer);
  limits.allowed_networks = std::move(*allowed_networks);
  return limits;
}

std::string Request::buildCommandLine() const { return Command + " " + Action + " " + Version; }

// Command "A", action "b", version "1" and token "t" give the lines "A b 1" and "Token: t". A
// payload follows after an empty line. A payload that is set but empty still adds that empty line,
// unlike one that is not set. Nothing is escaped here, so WriteRequest calls CheckRequestText
// first.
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

// A newline in the command line or token would end its line early, and the rest would be read as
// another part of the request. Tabs and DEL are refused as well. The payload is not checked, as it
// comes last and may span lines.
util::Status CheckRequestText(const Request& request, std::string_view token) {
  auto holds_control = [](std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
      // Where char is signed, bytes from 0x80 up are negative and would pass for control
      // characters: 0xC3, which starts a UTF-8 "é", would compare as -61. The cast keeps such text
      // valid.
      const auto byte = static_cast<unsigned char>(c);
      return byte < 0x20 || byte == 0x7F;
    });
  };
  if (holds_control(request.buildCommandLine())) {
    return util::Error("invalid request: control character in the command line");
  }
  if (holds_control(token)) return util::Error("invalid request: control character in the token");
  return util::Status();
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
  // "200 OK" gives "200" and "OK", and "200 " gives an empty text. "404 Not Found" has a second
  // blank and is refused.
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
  // Overflow sets ec, and the check of end refuses trailing characters: "200x" stops at the x and
  // gives no value.
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

const std::string kTimeout = "i/o timeout";

// The network kind matters beyond the text: ApplyOnlineRule marks a server offline for such errors
// and online for others. Errors about what the agent answered must therefore not be made here.
util::Error NetworkError(std::string_view operation, const AgentEndpoint& server, std::string_view what) {
  return util::Error::Network(std::string(operation) + " tcp " + AgentAddress(server.host, server.port) + ": " +
                              std::string(what));
}

// The longest line read from the agent: no line can be longer than a whole answer.
std::size_t LineLimit(const AgentLimits& limits) { return std::min(limits.max_line, limits.max_answer); }

// The request in one piece, then the half close. The agent must take the bytes without a pause
// longer than the silence limit.
asio::awaitable<util::Status> WriteRequest(tcp::socket& socket, const Request& request, const AgentEndpoint& server) {
  // Checked before the first byte goes out, so a refused request reaches the agent not even in
  // part.
  if (util::Status checked = CheckRequestText(request, server.token); !checked) co_return checked;
  // The write only refers to these bytes, so the string must stay in this coroutine's frame until
  // the write has ended.
  std::string text = request.Encode(server.token);
  asio::steady_timer deadline(socket.get_executor(), server.limits.silence);
  // The first operation to finish cancels the other, and the group completes only when both have
  // ended, so neither still uses text or socket afterwards. order[0] is the index of the first to
  // finish: 0 for the write, 1 for the timer.
  auto [order, ec, written, timer_ec] =
      co_await asio::experimental::make_parallel_group(asio::async_write(socket, asio::buffer(text), asio::deferred),
                                                       deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) co_return NetworkError("write", server, kTimeout);
  if (ec) co_return NetworkError("write", server, ec.message());
  boost::system::error_code ignored;
  // Tells the agent that the request is complete while the receiving side stays open for the
  // answer.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return util::Status();
}

// Puts message into out once the consumer takes it; false when ctx is cancelled first (the
// consumer may be gone for good, so a hand-over never waits without watching ctx).
asio::awaitable<bool> HandOver(MessageChannel& out, std::string message, Context& ctx) {
  using namespace asio::experimental::awaitable_operators;
  // Tested first because the try_send below does not look at ctx and could still deliver a message
  // after a cancellation.
  if (ctx.Cancelled()) co_return false;
  const boost::system::error_code no_error;
  // A consumer that already waits takes it at once, without setting up the race below. (A
  // failed try leaves the message as it was.)
  if (out.try_send(no_error, std::move(message))) co_return true;
  auto handed_over =
      // NOLINTNEXTLINE(bugprone-use-after-move): a try_send that failed did not take the message.
      co_await (out.async_send(no_error, std::move(message), asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
  // Index 0 is the send and index 1 the cancellation; the one that lost the race has been
  // cancelled by the operator.
  co_return handed_over.index() == 0;
}

}  // namespace

ClientBase::ClientBase(AgentEndpoint server) : server_(std::move(server)) {}
// Takes a connection that is already open. It serves the first exchange only; later ones dial
// server_ like a client built without it.
ClientBase::ClientBase(AgentEndpoint server, tcp::socket connection)
    : server_(std::move(server)), conn_(std::make_unique<Connection>(std::move(connection))) {}
// The move operations and the destructor are defaulted here, after the definition of Connection,
// because a unique_ptr needs the complete type to destroy what it holds.
ClientBase::ClientBase(ClientBase&&) noexcept = default;
ClientBase& ClientBase::operator=(ClientBase&&) noexcept = default;
ClientBase::~ClientBase() = default;

asio::awaitable<util::Result<std::vector<tcp::endpoint>>> ResolveAgent(const AgentEndpoint& agent) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  // A host that is already an IP address needs no lookup; only when it does not parse is it
  // resolved as a name.
  asio::ip::address ip = asio::ip::make_address(agent.host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, agent.port);
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [resolve_ec, resolved] =
        co_await resolver.async_resolve(agent.host, std::to_string(agent.port), asio::as_tuple(asio::use_awaitable));
    if (resolve_ec) co_return NetworkError("dial", agent, resolve_ec.message());
    for (const auto& entry : resolved) endpoints.push_back(entry.endpoint());
  }
  // The filter works on the resolved addresses, not on the name, and the caller connects to the
  // endpoints returned here, so what was checked is what is dialled. If a name has three addresses
  // and one is allowed, only that one is tried. Without allowed networks nothing is filtered out.
  if (const auto& allowed = agent.limits.allowed_networks) {
    std::erase_if(endpoints,
                  [&allowed](const tcp::endpoint& endpoint) { return !allowed->Contains(endpoint.address()); });
    if (endpoints.empty()) co_return NetworkError("dial", agent, "no address in QUILLET_ALLOWED_NETWORKS");
  }
  co_return endpoints;
}

asio::awaitable<util::Status> ClientBase::Connect() {
  auto executor = co_await asio::this_coro::executor;
  auto endpoints = co_await ResolveAgent(server_);
  if (!endpoints) co_return endpoints.error();
  tcp::socket socket(executor);
  // Started after the lookup, so the connect limit covers the dialling alone, with one deadline
  // for all endpoints together.
  asio::steady_timer deadline(executor, server_.limits.connect);
  // async_connect tries the endpoints in turn until one accepts, and the timer races it as in
  // WriteRequest.
  auto [order, connect_ec, endpoint, timer_ec] =
      co_await asio::experimental::make_parallel_group(asio::async_connect(socket, *endpoints, asio::deferred),
                                                       deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) co_return NetworkError("dial", server_, kTimeout);
  if (connect_ec) co_return NetworkError("dial", server_, connect_ec.message());
  // Set only after success, so a failed attempt leaves conn_ empty and the next request dials
  // again.
  conn_ = std::make_unique<Connection>(std::move(socket));
  co_return util::Status();
}

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// ExchangeRaw has many ways out; wrapping it lets each returned result be recorded in one place.
// The time includes dialling when no connection was open.
asio::awaitable<util::Result<RawResponse>> ClientBase::SendRaw(const Request& request) {
  const auto started = std::chrono::steady_clock::now();
  util::Result<RawResponse> response = co_await ExchangeRaw(request);
  RecordAgentRequest(request.Command,
                     response ? OutcomeOfStatus(response->StatusCode) : OutcomeOfError(response.error()),
                     SecondsSince(started));
  co_return response;
}

asio::awaitable<util::Result<RawResponse>> ClientBase::ExchangeRaw(const Request& request) {
  if (!conn_) {
    util::Status connected = co_await Connect();
    if (!connected) co_return connected.error();
  }
  // Moved into a local so that each return below closes the socket. The agent has seen the end of
  // the requests on this connection after the half close, so it cannot carry another.
  std::unique_ptr<Connection> connection = std::move(conn_);
  tcp::socket& socket = connection->socket;

  util::Status written = co_await WriteRequest(socket, request, server_);
  if (!written) co_return written.error();

  // Each line may take what is left of the answer's bound, so that a line past it is refused
  // before it is held whole.
  const std::size_t max_answer = server_.limits.max_answer;
  LineReader reader(socket, server_.limits.max_line, server_.limits.silence);
  auto next_line = [&]() -> asio::awaitable<util::Result<std::optional<std::string>>> {
    // With a bound of 1000 bytes and 900 consumed, the next line may take 100. The inner min keeps
    // the unsigned subtraction from wrapping round to a huge number when more than the bound has
    // been consumed.
    const std::size_t left = max_answer - std::min(max_answer, reader.Consumed());
    reader.SetMaxLine(std::min(server_.limits.max_line, left));
    std::optional<std::string> line = co_await reader.Next();
    if (reader.TimedOut()) co_return NetworkError("read", server_, kTimeout);
    // Either the bytes read have passed the bound, or a line was cut off where the rest of the
    // bound, not max_line, was the limit in force.
    if (reader.Consumed() > max_answer || (reader.Overlong() && left <= server_.limits.max_line)) {
      co_return ErrAnswerTooLarge(max_answer);
    }
    co_return line;
  };
  util::Result<std::optional<std::string>> status_line = co_await next_line();
  if (!status_line) co_return status_line.error();
  RawResponse response;
  // An agent that closes without sending a line has succeeded with nothing to say: the caller gets
  // the success code and an empty body, not an error.
  if (!*status_line) {
    response.StatusCode = StatusCodeSuccess;
    response.StatusText = std::to_string(StatusCodeSuccess) + " ";
    co_return response;
  }
  std::optional<StatusLineFields> fields = SplitStatusLine(**status_line);
  if (!fields) co_return ErrInvalidResponseLine();
  std::optional<std::int64_t> code = ParseDecimal(fields->code);
  if (!code) co_return ErrInvalidResponseLine();
  response.StatusCode = *code;
  response.StatusText = std::move(fields->text);
  for (;;) {
    util::Result<std::optional<std::string>> line = co_await next_line();
    if (!line) co_return line.error();
    if (!*line) break;
    // The lines are joined with nothing between them: "ab" and "cd" become "abcd", and empty lines
    // leave no trace. The first text is moved in, so a body of one line is not copied.
    if (response.Body.empty()) {
      response.Body = std::move(**line);
    } else {
      response.Body += **line;
    }
  }
  co_return response;
}

// Records the stream once, when it ends. The duration spans the whole stream, including the time
// spent waiting for the consumer to take messages.
asio::awaitable<util::Status> StreamingClient::SendStreamingRequest(const Request& request, MessageChannel& out,
                                                                    Context& ctx, StreamPauses pauses) {
  const auto started = std::chrono::steady_clock::now();
  util::Status streamed = co_await Exchange(request, out, ctx, pauses);
  RecordAgentRequest(request.Command, streamed ? AgentOutcome::Ok : OutcomeOfError(streamed.error()),
                     SecondsSince(started));
  co_return streamed;
}

asio::awaitable<util::Status> StreamingClient::Exchange(const Request& request, MessageChannel& out, Context& ctx,
                                                        StreamPauses pauses) {
  if (!client_.conn_) {
    util::Status connected = co_await client_.Connect();
    if (!connected) co_return connected.error();
  }
  std::unique_ptr<Connection> connection = std::move(client_.conn_);
  tcp::socket& socket = connection->socket;
  // Shutting the descriptor down wakes a pending read or write at once; the registration is
  // removed (below, by its destructor) before the socket itself is closed.
  const int descriptor = socket.native_handle();
  // The callback holds only the number of the descriptor. If it could still run after the socket
  // was closed, the number might already belong to another connection, which would then be shut
  // down instead. Keep this declared after connection, since locals are destroyed in reverse
  // order.
  Context::Registration close_on_cancel = ctx.OnCancel([descriptor] { ::shutdown(descriptor, SHUT_RDWR); });

  util::Status written = co_await WriteRequest(socket, request, client_.server_);
  // Cancelling shuts the socket down, which makes the write fail too. Returning the cancellation
  // keeps a caller's own stop from looking like an agent that cannot be reached.
  if (!written) co_return ctx.Cancelled() ? Context::Err() : written.error();

  // Only the length of each line is bounded here; a stream has no limit on its total, unlike the
  // answer in ExchangeRaw.
  LineReader reader(socket, LineLimit(client_.server_.limits), client_.server_.limits.silence);
  // Every way out of the reading: a cancellation wins, then the agent's silence.
  auto ended = [&]() -> std::optional<util::Error> {
    if (ctx.Cancelled()) return Context::Err();
    if (reader.TimedOut()) return NetworkError("read", client_.server_, kTimeout);
    return std::nullopt;
  };
  std::optional<std::string> status_line = co_await reader.Next();
  // With neither a cancellation nor a timeout, the agent closed before its status line, which is
  // reported as "EOF".
  if (!status_line) co_return ended().value_or(util::Error("EOF"));
  std::optional<StatusLineFields> fields = SplitStatusLine(*status_line);
  if (!fields) co_return ErrInvalidResponseLine();
  std::optional<std::int64_t> code = ParseDecimal(fields->code);
  if (!code) co_return util::Error("invalid status code \"" + fields->code + "\": not a decimal number");
  // The opening line must carry exactly this code. An agent that gives an ordinary answer instead
  // is refused here, and its body is left unread.
  if (*code != StatusCodeStream) co_return ErrNotStreamingResponse();

  // The two lines after the status line are read and dropped. This happens before the limits are
  // eased below, so an agent that goes quiet during the opening is still caught by the normal
  // silence limit.
  co_await reader.Next();
  co_await reader.Next();
  if (pauses == StreamPauses::Unlimited) reader.DropSilenceLimit();
  if (pauses == StreamPauses::Transaction) reader.SetSilence(client_.server_.limits.transaction_silence);

  // Holds the line or message read just before the current one. Whether it was the last is known
  // only when FIN arrives: "x" followed by FIN hands over "x", while an empty line between them
  // leaves nothing to hand over.
  std::string previous;
  while (std::optional<std::string> line = co_await reader.Next()) {
    if (!line->empty()) logging::Debug(*line);
    if (*line == finLine) {
      if (!previous.empty() && !co_await HandOver(out, std::move(previous), ctx)) co_return Context::Err();
      break;
    }
    if (*line == streamingLine) {
      // A marker is followed by one line that is dropped and then by the message. If the stream
      // ends in between, the message is empty and is not handed over.
      co_await reader.Next();
      std::string message = (co_await reader.Next()).value_or(std::string());
      // A message of white space alone is skipped. The hand-over gets a copy because the text is
      // still needed for previous.
      if (message.find_first_not_of(" \t\r\n\v\f") != std::string::npos && !co_await HandOver(out, message, ctx)) {
        co_return Context::Err();
      }
      previous = std::move(message);
      continue;
    }
    previous = std::move(*line);
  }
  // Reading stops without a line on a cancellation and on a timeout just as at the end of the
  // stream, so the cause is looked up here before success is reported.
  if (auto error = ended()) co_return *error;
  co_return util::Status();
}

}  // namespace orlane::protocol
