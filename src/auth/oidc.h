#pragma once
// OpenID Connect access-token checking against the identity provider: discovery of the
// provider's endpoints at start, and OAuth 2.0 token introspection (RFC 7662) per token.
//
//   auto introspector = co_await auth::TokenIntrospector::Discover(client, *OidcSettings::FromEnvironment());
//   if (!introspector) fatal(introspector.error());
//   util::Result<Introspection> r = co_await (*introspector)->Introspect(token);
//
// Calls go through the project's HTTP client, so the provider's certificate is verified
// against the system's trusted certificates (SSL_CERT_FILE honoured).

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orlane::http {
class HttpClient;
}

namespace orlane::auth {

namespace asio = boost::asio;

class IntrospectionCache;

// Who may change things: users whose introspection answer holds one of `values` in `claim`.
struct OperatorRule {
  // A member name of the answer ("groups") or, when no member has that name, a path of member
  // names separated by dots ("realm_access.roles").
  std::string claim;
  std::vector<std::string> values;  // at least one, none empty

  // True when the claim is a string equal to one of the values, or an array holding such a string.
  bool Grants(const boost::json::value& answer) const;
};

struct OidcSettings {
  // Host name of the provider, optionally with a port ("localhost:8443"); the issuer is
  // "https://" + domain, so without a port it is on 443.
  std::string domain;
  std::string client_id;      // OIDC_SERVER_CLIENT_ID
  std::string client_secret;  // OIDC_SERVER_CLIENT_SECRET
  // How long an active introspection answer may be reused for the same token; never beyond
  // the token's "exp". Zero asks the provider on every check.
  std::chrono::seconds cache_ttl{0};
  // The longest one introspection may take, from connecting to the last byte of the answer.
  std::chrono::seconds introspection_timeout{10};
  // The most introspections waiting for the provider at once; answers taken from the cache do
  // not count.
  int max_concurrent_introspections = 64;
  // Without a rule every user with an active token is an operator.
  std::optional<OperatorRule> operator_rule{};

  // Reads OIDC_DOMAIN, OIDC_SERVER_CLIENT_ID, OIDC_SERVER_CLIENT_SECRET,
  // OIDC_INTROSPECTION_CACHE_SECONDS (a whole number of seconds; unset, empty or not a
  // non-negative number: 0), OIDC_INTROSPECTION_TIMEOUT (seconds, default 10) and
  // OIDC_INTROSPECTION_CONCURRENCY (default 64). Errors: "invalid OIDC_INTROSPECTION_TIMEOUT:
  // <value>" and "invalid OIDC_INTROSPECTION_CONCURRENCY: <value>" for values that are not
  // positive whole numbers. OIDC_OPERATOR_CLAIM and OIDC_OPERATOR_VALUES (comma-separated, white
  // space around a value trimmed) make the operator rule; both unset: none. Errors: "invalid
  // OIDC_OPERATOR_CLAIM: <value>" for a name with a control character or an empty part,
  // "OIDC_OPERATOR_VALUES names no value" when only the claim is set, "OIDC_OPERATOR_CLAIM is
  // not set" when only the values are.
  static util::Result<OidcSettings> FromEnvironment();
};

// The error text of Introspect when max_concurrent_introspections are already waiting.
inline constexpr std::string_view kTooManyIntrospections = "too many token introspections at once";

// The members of an introspection answer that the server keeps.
struct Introspection {
  bool active = false;
  std::string subject;                     // "sub", may be empty
  std::string client_id;                   // "client_id", may be empty
  std::string username;                    // "username", may be empty
  std::optional<std::int64_t> expires_at;  // "exp", seconds since the epoch
  std::string preferred_username;          // "preferred_username" when it is a string, else empty
  std::string email;                       // "email" when it is a string, else empty
  // False when the settings' operator rule does not grant the answer: the user may only read.
  bool may_change = true;
};

// Form-URL-encoding of one value (application/x-www-form-urlencoded): letters, digits and
// "-._~" stay, a space becomes "+", every other byte becomes "%XX".
std::string FormUrlEncode(std::string_view value);

// Safe to use from many coroutines and threads at once. Keeps a reference to `client`, which
// must outlive it.
class TokenIntrospector {
 public:
  // Fetches "<issuer>/.well-known/openid-configuration". Errors (texts start with
  // "OpenID Connect discovery at <issuer> failed: "): the transport error, a status other
  // than 200, a document that is not a JSON object, or one that names no "token_endpoint" or
  // no "introspection_endpoint".
  static asio::awaitable<util::Result<std::shared_ptr<TokenIntrospector>>> Discover(http::HttpClient& client,
                                                                                    OidcSettings settings);

  const std::string& Issuer() const { return issuer_; }
  const std::string& IntrospectionEndpoint() const { return introspection_endpoint_; }

  // Asks the provider about `token` (or reuses a cached active answer). A successful result
  // may be inactive. Errors: kTooManyIntrospections at once, without asking, when the limit of
  // concurrent introspections is reached; the transport error without the request line, so
  // without the provider's address ("connect: Connection refused", "no answer within 10 s"
  // once the introspection timeout ran out; a host name in the text reads "identity
  // provider"); "<code> <reason>" for a status other than 200; the decoding error of the answer.
  asio::awaitable<util::Result<Introspection>> Introspect(std::string token);

  // The transport error of the last introspection that asked the provider (as Introspect returns
  // it, without the provider's address), or "" when it answered or none has asked since the
  // discovery at start.
  std::string LastTransportError() const;

  TokenIntrospector(http::HttpClient& client, OidcSettings settings, std::string issuer,
                    std::string introspection_endpoint);
  ~TokenIntrospector();

 private:
  http::HttpClient& client_;
  OidcSettings settings_;
  std::string issuer_;
  std::string introspection_endpoint_;
  std::string endpoint_host_;  // the host of introspection_endpoint_, kept out of error texts
  std::string basic_authorization_;
  std::unique_ptr<IntrospectionCache> cache_;
  std::atomic<int> in_flight_{0};  // introspections waiting for the provider
  void NoteProviderState(std::string transport_error);
  mutable std::mutex state_mutex_;
  std::string last_transport_error_;
};

}  // namespace orlane::auth
