#pragma once
// The server side of the quillet agent protocol: one TCP connection per request, the request
// written in one piece followed by a half close, the answer read as lines until the agent closes.
//
//   protocol::Client<std::vector<Package>> client(endpoint);  // the agent's address, token, limits
//   auto response = co_await client.SendRequest(protocol::MakeRequest("PKGS", "LIST", "V2"));
//
// A client serves exactly one request; the connection is closed when SendRequest returns.
// Failures that happened while connecting to, writing to or waiting on the agent report
// IsNetwork(): an agent that does not accept within the connect limit ("dial tcp <address>:
// i/o timeout"), or that sends nothing for the silence limit ("read tcp <address>: i/o
// timeout"; "write tcp ..." while the request is being written).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/networks.h"
#include "util/json.h"
#include "util/result.h"

namespace orlane::protocol {

namespace asio = boost::asio;

inline constexpr std::int64_t StatusCodeOk = 200;
inline constexpr std::int64_t StatusCodeFin = 201;
inline constexpr std::int64_t StatusCodeStream = 202;
inline constexpr std::int64_t StatusCodeStreaming = 203;
inline constexpr std::int64_t StatusCodeSuccess = 204;

// "203 STREAMING" and "201 FIN", the framing lines inside a streamed answer.
extern const std::string streamingLine;
extern const std::string finLine;

// The longest answer line accepted by default (1 GiB).
inline constexpr std::size_t kMaxLineLength = std::size_t{1} << 30;
// The longest plain answer accepted by default (64 MiB). The largest answers are package lists:
// one that names every package of a distribution's archive for two architectures (about 150,000
// packages of some 280 bytes each) takes about 42 MB. The whole answer is held in memory before
// it is decoded, and the system information refresh asks many agents at once.
inline constexpr std::size_t kDefaultMaxAnswerBytes = std::size_t{64} << 20;
// The longest system information answer accepted by default (4 MiB). Real answers take a few
// kB even with many cores, disks and addresses, while a short JSON value ("0,") becomes a
// decoded value many times its size, and the refresh asks many agents at once.
inline constexpr std::size_t kDefaultMaxSysinfoAnswerBytes = std::size_t{4} << 20;

// "invalid response line": the status line is not a number and one word.
util::Error ErrInvalidResponseLine();
// "not a streaming response": a streamed request was answered with another code than 202.
util::Error ErrNotStreamingResponse();
// "answer longer than <limit> bytes": a plain answer went past AgentLimits::max_answer.
util::Error ErrAnswerTooLarge(std::size_t limit);
// True for an error made by ErrAnswerTooLarge.
bool IsAnswerTooLarge(const util::Error& error);

// How long an agent may keep a request waiting: to accept the connection (name lookup aside,
// which the system resolver bounds), and between two bytes it sends or takes. The silence
// limit restarts with every byte, so a followed journal or a package transaction that keeps
// sending is never cut. Also how much an answer may hold, and where agents may be reached.
struct AgentLimits {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
  std::chrono::steady_clock::duration silence = std::chrono::seconds(60);
  // The longest answer line accepted; a longer line ends the answer at that point.
  std::size_t max_line = kMaxLineLength;
  // The longest plain answer, every byte counted; a longer one fails the request with
  // ErrAnswerTooLarge as soon as it goes past the limit. It bounds each line of a streamed
  // answer as well (max_line being the smaller of the two then).
  std::size_t max_answer = kDefaultMaxAnswerBytes;
  // The max_answer of system information requests.
  std::size_t max_sysinfo_answer = kDefaultMaxSysinfoAnswerBytes;
  // The silence limit of package transactions (install, remove, update): maintainer scripts
  // may work for many minutes without a line of output.
  std::chrono::steady_clock::duration transaction_silence = std::chrono::seconds(1800);
  // The networks agents may be reached on; null: anywhere.
  std::shared_ptr<const NetworkList> allowed_networks = nullptr;
};

// QUILLET_CONNECT_TIMEOUT, QUILLET_SILENCE_TIMEOUT and QUILLET_TRANSACTION_SILENCE_TIMEOUT in
// whole seconds (defaults 10, 60 and 1800), QUILLET_MAX_ANSWER_BYTES (default 64 MiB),
// QUILLET_MAX_SYSINFO_BYTES (default 4 MiB) and QUILLET_ALLOWED_NETWORKS (default: anywhere). Errors: "invalid
// QUILLET_CONNECT_TIMEOUT: <value>" (and the same for the other numbers), AllowedNetworksFromEnvironment's error.
util::Result<AgentLimits> AgentLimitsFromEnvironment();

// Where an agent listens, the token it expects, and the time limits of requests to it.
struct AgentEndpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string token;
  AgentLimits limits{};
};

// "host:port", or "[host]:port" when the host contains a colon (an IPv6 literal).
std::string AgentAddress(std::string_view host, std::uint16_t port);

// One request to an agent.
struct Request {
  std::string Command;
  std::string Action;
  std::string Version;
  // The body as compact JSON, or absent.
  std::optional<std::string> Payload;

  // "COMMAND ACTION VERSION".
  std::string buildCommandLine() const;
  // The whole request text: command line, token line, optional blank line and JSON, final LF.
  std::string Encode(std::string_view token) const;
};

Request MakeRequest(std::string_view command, std::string_view action, std::string_view version);

// Refuses a request whose command line or token line would not be one line of printable text:
// "invalid request: control character in the command line" or "... in the token". A stored
// token is outside input too: the agent chose it.
util::Status CheckRequestText(const Request& request, std::string_view token);

// The addresses an agent is reached on: its host when that is an IP address, else what the
// system resolver gives for it, kept to limits.allowed_networks when that is set. Errors
// (IsNetwork): "dial tcp <address>: <resolver's message>", or "dial tcp <address>: no address
// in QUILLET_ALLOWED_NETWORKS" when none of them is allowed.
asio::awaitable<util::Result<std::vector<asio::ip::tcp::endpoint>>> ResolveAgent(const AgentEndpoint& agent);

// payload as a request body: compact JSON (an empty list is still written, as []).
template <class P>
std::string EncodePayload(const P& payload) {
  util::JsonWriter writer;
  WriteJson(writer, payload);
  return writer.Take();
}

// A request whose body is payload written as compact JSON.
template <class P>
Request MakeRequest(std::string_view command, std::string_view action, std::string_view version, const P& payload) {
  Request request = MakeRequest(command, action, version);
  request.Payload = EncodePayload(payload);
  return request;
}

template <class T>
struct Response {
  std::int64_t StatusCode = 0;
  std::string StatusText;
  T Payload{};
};

// An answer as read from the wire, before its body is decoded.
struct RawResponse {
  std::int64_t StatusCode = 0;
  std::string StatusText;
  std::string Body;  // the lines after the status line, joined without separators
};

class Connection;

// The payload-independent part of a client: connecting, writing, reading the plain answer.
class ClientBase {
 public:
  explicit ClientBase(AgentEndpoint server);
  // A client whose request goes over `connection`, a stream socket already open to the agent
  // (for a test or fuzz harness that plays the agent over a socket pair); no connect happens.
  ClientBase(AgentEndpoint server, asio::ip::tcp::socket connection);
  ClientBase(ClientBase&&) noexcept;
  ClientBase& operator=(ClientBase&&) noexcept;
  ~ClientBase();

  // Opens the TCP connection (resolving a host name with the system resolver) to one of the
  // addresses ResolveAgent gives. On failure the error is the connection error (IsNetwork) and no
  // connection is kept.
  asio::awaitable<util::Status> Connect();

  const AgentEndpoint& Server() const { return server_; }

 protected:
  // Connects if needed, writes the request, reads the whole answer, closes the connection.
  // An agent that closes without a line gives code 204 and text "204 ". A status line that is not
  // exactly a decimal number and one word gives ErrInvalidResponseLine. Silence for the limit
  // fails the call with the network error, also after the status line. An answer longer than
  // max_answer gives ErrAnswerTooLarge. A request whose lines or token hold a control character
  // is refused before anything is written (see CheckRequestText).
  // Every request is counted (protocol/metrics.h).
  asio::awaitable<util::Result<RawResponse>> SendRaw(const Request& request);

  friend class StreamingClient;
  AgentEndpoint server_;
  std::unique_ptr<Connection> conn_;

 private:
  asio::awaitable<util::Result<RawResponse>> ExchangeRaw(const Request& request);
};

// A client whose answer body is decoded into T with the system's JSON input rules.
template <class T>
class Client : public ClientBase {
 public:
  using ClientBase::ClientBase;

  // Exactly one of response and error. The status code is not judged here; callers decide.
  // A body that is not valid JSON for T gives the decoder's error (not a network error).
  asio::awaitable<util::Result<Response<T>>> SendRequest(const Request& request) {
    util::Result<RawResponse> raw = co_await SendRaw(request);
    if (!raw) co_return raw.error();
    Response<T> response;
    response.StatusCode = raw->StatusCode;
    response.StatusText = std::move(raw->StatusText);
    if (!raw->Body.empty()) {
      util::Result<T> payload = util::ParseJson<T>(raw->Body);
      if (!payload) co_return payload.error();
      response.Payload = std::move(*payload);
    }
    co_return response;
  }
};

}  // namespace orlane::protocol
