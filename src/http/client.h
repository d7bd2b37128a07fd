#pragma once
// The outbound HTTP/1.1 client used for every call to another service (ntfy, the identity
// provider, the relay service). Speaks http and https; https peers are verified against the
// system's trusted certificates (SSL_CERT_FILE / SSL_CERT_DIR are honoured) and must present a
// certificate for the URL's host name or IP address.
//
//   http::HttpClient client(executor);
//   http::ClientRequest request{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}},
//                               .body = body};
//   util::Result<http::ClientResponse> response = co_await client.Send(std::move(request));
//
// Every Send opens its own connection and closes it after the answer, so one client is safe to
// use from many coroutines and threads at once. Every call has a connect limit and a silence
// limit (HttpClientOptions); a caller that needs a shorter overall limit cancels the awaited
// operation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace orlane::http {

namespace asio = boost::asio;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (compared without regard to case), if any.
std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name);

struct ClientRequest {
  std::string method = "GET";
  // Absolute http:// or https:// URL; the port defaults to 80/443; IPv6 hosts in brackets.
  std::string url{};
  // Sent as given, after Host (set from the URL unless given here). Content-Length is set from
  // the body for every method except GET/HEAD without a body.
  HeaderList headers{};
  std::string body{};
};

struct ClientResponse {
  int status = 0;
  HeaderList headers{};  // in the order received
  std::string body{};

  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
};

struct HttpClientOptions {
  // Largest response body accepted; a longer one fails the call.
  std::size_t body_limit = 32 * 1024 * 1024;
  // Longest time to open the connection: TCP connect, and the TLS handshake for https (the name
  // lookup before it is bounded by the system resolver's own limits).
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  // Longest pause while the request is sent or the answer received; restarts with every read or
  // write that moves bytes, so a slow but steady answer is never cut.
  std::chrono::steady_clock::duration silence_timeout = std::chrono::seconds(30);
};

// The options from OUTBOUND_CONNECT_TIMEOUT and OUTBOUND_SILENCE_TIMEOUT, whole seconds (defaults
// 10 and 30). Errors: "invalid OUTBOUND_CONNECT_TIMEOUT: <value>" (and the same for the other).
util::Result<HttpClientOptions> HttpClientOptionsFromEnvironment();

class HttpClient {
 public:
  // Sockets are created on `executor`. Loads the trusted certificates once, here.
  explicit HttpClient(asio::any_io_executor executor, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole answer. Any status code is a successful result.
  // Errors:
  //  - a URL that does not parse, has another scheme than http/https, or has no host, and an
  //    invalid method or header: IsNetwork() false;
  //  - name resolution, connect, TLS handshake or certificate verification, write or read
  //    failures, a malformed answer, and an answer body over the limit: IsNetwork() true; so
  //    are the time limits ("connect: i/o timeout", "tls handshake: i/o timeout", "write: i/o
  //    timeout", "read response: i/o timeout").
  // The error text has the form `<METHOD> "<url>": <what failed>`. The returned awaitable holds
  // its own share of the client's state, so it may still run after the client is gone.
  asio::awaitable<util::Result<ClientResponse>> Send(ClientRequest request);

 private:
  struct Impl;
  static asio::awaitable<util::Result<ClientResponse>> SendOn(std::shared_ptr<Impl> impl, ClientRequest request);
  std::shared_ptr<Impl> impl_;
};

}  // namespace orlane::http
