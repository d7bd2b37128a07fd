#include "http/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <variant>

#include "util/env.h"

namespace orlane::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes each awaited operation return its error_code in a tuple instead of throwing, so every step
// can put its own name in the error text.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;

// Where a request goes, taken apart from its URL.
struct Target {
  bool tls = false;
  std::string host;         // name or IP address, without brackets
  std::string port;         // always set
  std::string host_header;  // host[:port] as written in the URL
  std::string path;         // path and query, at least "/"
};

util::Result<Target> ParseTarget(const std::string& url) {
  // A scheme is required, so "example.org/x" fails here. The parsed view points into `url`; Target
  // copies what it needs and may outlive it.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return util::Error("invalid URL: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  Target t;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return util::Error("unsupported protocol scheme \"" + scheme + "\"");
  }
  if (u.host_type() == boost::urls::host_type::ipv6) {
    t.host = u.host_ipv6_address().to_string();
  } else {
    t.host = u.host_address();
  }
  if (t.host.empty()) return util::Error("no host in request URL");
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = u.encoded_host_and_port();
  t.path = u.encoded_target();
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  return t;
}

std::string Describe(const ClientRequest& request, std::string_view what) {
  return request.method + " \"" + request.url + "\": " + std::string(what);
}

bool IsIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Sets SNI (names only) and the name or address the peer's certificate must carry.
util::Status PrepareTls(SSL* ssl, const std::string& host) {
  // SNI carries names only, so an address is just matched against the certificate's IP entries.
  // Either way this must run before the handshake, which reads these settings.
  if (IsIpAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return util::Error("cannot verify certificates for " + host);
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return util::Error("cannot verify certificates for " + host);
  }
  return {};
}

const std::string kTimeout = "i/o timeout";

// Reads the certificate verification outcome, which says more than the handshake error.
std::string HandshakeFailure(SSL* ssl, const error_code& ec) {
  if (ec == beast::error::timeout) return "tls handshake: " + kTimeout;
  // The result is also X509_V_OK when no certificate arrived, so such failures fall through to the
  // handshake's own message.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
  }
  return "tls handshake: " + ec.message();
}

}  // namespace

util::Result<HttpClientOptions> HttpClientOptionsFromEnvironment() {
  HttpClientOptions options;
  auto connect = util::GetEnvSeconds("OUTBOUND_CONNECT_TIMEOUT", std::chrono::seconds(10));
  // The connect limit is read first, so when both values are invalid only its error is reported.
  // body_limit keeps its default.
  if (!connect) return connect.error();
  auto silence = util::GetEnvSeconds("OUTBOUND_SILENCE_TIMEOUT", std::chrono::seconds(30));
  if (!silence) return silence.error();
  options.connect_timeout = *connect;
  options.silence_timeout = *silence;
  return options;
}

std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // Comparing sizes first stops "Content" from matching "Content-Type", and the bounded
    // comparison is needed because a string_view may lack a terminating NUL.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  asio::any_io_executor executor;
  HttpClientOptions options;
  ssl::context tls{ssl::context::tls_client};
  // Set when the trusted certificates could not be loaded. Https calls then fail with this text,
  // while plain http calls still work.
  std::optional<std::string> tls_setup_error;
};

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->options = options;
  SSL_CTX* ctx = impl_->tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) impl_->tls_setup_error = "cannot load trusted certificates";
  impl_->tls.set_verify_mode(ssl::verify_peer);
}

HttpClient::~HttpClient() = default;

asio::awaitable<util::Result<ClientResponse>> HttpClient::Send(ClientRequest request) {
  // The share of impl_ is taken here, at the call, because a coroutine body starts only when
  // awaited. SendOn is static so that its frame holds that share and not a `this` that could
  // dangle.
  return SendOn(impl_, std::move(request));
}

asio::awaitable<util::Result<ClientResponse>> HttpClient::SendOn(std::shared_ptr<Impl> impl, ClientRequest request) {
  util::Result<Target> target = ParseTarget(request.url);
  if (!target) co_return util::Error(Describe(request, target.error().Message()));

  bhttp::request<bhttp::string_body> message;
  {
    bhttp::verb verb = bhttp::string_to_verb(request.method);
    // The match is case-sensitive, so "get" is refused.
    if (verb == bhttp::verb::unknown) co_return util::Error(Describe(request, "invalid method"));
    message.method(verb);
    message.target(target->path);
    message.version(11);
    message.set(bhttp::field::host, target->host_header);
    for (const auto& [name, value] : request.headers) {
      // A line break in a name or value would end the field early and start another header line,
      // so the request is refused before anything is sent.
      if (name.empty() || name.find_first_of(" \t\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        co_return util::Error(Describe(request, "invalid header field"));
      }
      if (bhttp::string_to_field(name) == bhttp::field::host) {
        // Replaces the Host taken from the URL, so exactly one is sent; insert below keeps
        // repeated names as separate fields.
        message.set(bhttp::field::host, value);
      } else {
        message.insert(name, value);
      }
    }
    message.keep_alive(false);
    message.body() = std::move(request.body);
    // Must follow the body assignment, since the length is taken from it. An empty POST still
    // announces Content-Length: 0.
    if (!message.body().empty() || (verb != bhttp::verb::get && verb != bhttp::verb::head)) {
      message.prepare_payload();
    }
  }

  // Usable although request.body has been moved away, because Describe reads only the method and
  // the URL.
  auto network = [&](std::string_view what) { return util::Error::Network(Describe(request, what)); };

  tcp::resolver resolver(impl->executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target->host, target->port, kAsTuple);
  if (resolve_ec) co_return network("lookup " + target->host + ": " + resolve_ec.message());

  const HttpClientOptions& limits = impl->options;
  beast::tcp_stream tcp_stream(impl->executor);
  // One deadline covers the attempts on all resolved addresses together, and it must be set before
  // the operation it limits.
  tcp_stream.expires_after(limits.connect_timeout);
  auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kAsTuple);
  if (connect_ec == beast::error::timeout) co_return network("connect: " + kTimeout);
  if (connect_ec) co_return network("connect: " + connect_ec.message());

  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(impl->options.body_limit);
  if (message.method() == bhttp::verb::head) parser.skip(true);  // the answer's length is not followed by a body
  // Keeps received bytes the parser has not yet consumed, so every read must be given this same
  // buffer.
  beast::flat_buffer buffer;

  // Piece by piece, so that the silence limit restarts whenever bytes move.
  auto exchange = [&](auto& stream) -> asio::awaitable<util::Status> {
    bhttp::serializer<true, bhttp::string_body> serializer(message);
    while (!serializer.is_done()) {
      // The deadline belongs to the TCP layer, also beneath TLS. With a 30 s limit, pieces
      // arriving 20 s apart may go on for minutes.
      beast::get_lowest_layer(stream).expires_after(limits.silence_timeout);
      auto [write_ec, written] = co_await bhttp::async_write_some(stream, serializer, kAsTuple);
      if (write_ec == beast::error::timeout) co_return network("write: " + kTimeout);
      if (write_ec) co_return network("write: " + write_ec.message());
    }
    // The parser knows the end from Content-Length, chunking or the closing of the connection; a
    // close before the announced length is a read error.
    while (!parser.is_done()) {
      beast::get_lowest_layer(stream).expires_after(limits.silence_timeout);
      auto [read_ec, read] = co_await bhttp::async_read_some(stream, buffer, parser, kAsTuple);
      if (read_ec == bhttp::error::body_limit) co_return network("response body too large");
      if (read_ec == beast::error::timeout) co_return network("read response: " + kTimeout);
      if (read_ec) co_return network("read response: " + read_ec.message());
    }
    co_return util::Status();
  };

  util::Status exchanged;
  if (target->tls) {
    if (impl->tls_setup_error) co_return network(*impl->tls_setup_error);
    beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), impl->tls);
    if (util::Status prepared = PrepareTls(tls_stream.native_handle(), target->host); !prepared) {
      co_return util::Error(Describe(request, prepared.error().Message()));
    }
    // The handshake gets a full connect_timeout of its own: with 10 s, TCP connect and TLS may
    // take up to 20 s together.
    beast::get_lowest_layer(tls_stream).expires_after(limits.connect_timeout);
    auto [handshake_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kAsTuple);
    if (handshake_ec) co_return network(HandshakeFailure(tls_stream.native_handle(), handshake_ec));
    exchanged = co_await exchange(tls_stream);
  } else {
    exchanged = co_await exchange(tcp_stream);
  }
  if (!exchanged) co_return exchanged.error();

  // The exchange succeeded, so the parser is done and its message can be moved out.
  bhttp::response<bhttp::string_body> answer = parser.release();
  ClientResponse response;
  response.status = static_cast<int>(answer.result_int());
  // Repeated fields such as Set-Cookie stay separate entries, and the text is copied because the
  // views point into `answer`.
  for (const auto& field : answer) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = std::move(answer.body());
  co_return response;
}

}  // namespace orlane::http
