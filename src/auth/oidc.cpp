/*
 * Asks the identity provider whether an access token is active and turns its JSON answer into an
 * Introspection. FromEnvironment gathers the settings, Discover uses them to learn the
 * introspection endpoint and builds the TokenIntrospector, and Introspect then takes each token
 * through the cache, the limit on concurrent requests, the request itself, decoding and the
 * operator rule. Concurrent calls share the cache, the atomic count of places and the last
 * transport error, which a mutex guards. Failures come back as util::Error values.
 */
#include "auth/oidc.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>

#include "auth/answer_cache.h"
#include "http/client.h"
#include "http/send_within.h"
#include "util/base64.h"
#include "util/env.h"
#include "util/http_status.h"
#include "util/json.h"

namespace orlane::auth {

namespace {

// The whole text must be digits for the value to count: "90" gives 90, while "90s", "-5", an
// overflowing number and an empty text all give 0, which means no reuse of answers.
std::chrono::seconds ParseSeconds(const std::string& text) {
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 0) return std::chrono::seconds(0);
  return std::chrono::seconds(seconds);
}

// The host of an absolute URL, or "" when it has none.
std::string HostOf(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  if (parsed->host_type() == boost::urls::host_type::ipv6) return parsed->host_ipv6_address().to_string();
  return parsed->host_address();
}

// A failed call's error as a refused client may read it: without the request line
// `POST "<endpoint>": ` that the HTTP client puts in front, and with the provider's host name,
// where the rest names it (a failed name lookup), replaced by "identity provider".
util::Error WithoutAddress(const util::Error& error, std::string_view request_line, const std::string& host) {
  std::string text = error.Message();
  // Cut before the host is replaced: the request line holds the host too and would no longer match
  // once that was rewritten.
  if (text.starts_with(request_line)) text.erase(0, request_line.size());
  // An empty host would match at every position, and the loop below would insert text without end.
  if (!host.empty()) {
    constexpr std::string_view kProvider = "identity provider";
    // The search goes on behind the inserted words, so a host called "provider" is not found again
    // inside its own replacement.
    for (auto at = text.find(host); at != std::string::npos; at = text.find(host, at + kProvider.size())) {
      text.replace(at, host.size(), kProvider);
    }
  }
  return util::Error(std::move(text), error.IsNetwork());
}

// Holds one place among the introspections in flight and gives it back when it goes.
class InFlight {
 public:
  // Takes over a place that the caller has already counted; the constructor itself adds nothing.
  explicit InFlight(std::atomic<int>& count) : count_(count) {}
  ~InFlight() { count_.fetch_sub(1); }
  // A copy would give the same place back twice and let the count sink below the real number.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<int>& count_;
};

// A member that the reader rejects fails the whole answer, whereas the profile claims below are
// read by hand so that they cannot.
util::Status ReadIntrospection(const boost::json::value& v, Introspection& out) {
  if (!v.is_object())
    return util::Error("json: cannot unmarshal " + std::string(util::JsonKindName(v)) + " into object");
  util::JsonObjectReader r(v);
  r.Field("active", out.active);
  r.Field("sub", out.subject);
  r.Field("client_id", out.client_id);
  r.Field("username", out.username);
  r.Field("exp", out.expires_at);
  if (auto status = r.Finish(); !status) return status;
  // Profile claims only name the user in the audit log: one of an unexpected type is left out.
  const auto& object = v.as_object();
  if (const auto* name = object.if_contains("preferred_username"); name != nullptr && name->is_string()) {
    out.preferred_username = name->as_string();
  }
  if (const auto* email = object.if_contains("email"); email != nullptr && email->is_string()) {
    out.email = email->as_string();
  }
  return {};
}

bool HasControlCharacter(std::string_view text) {
  // Taken as unsigned, so the bytes of UTF-8 text from 0x80 up are not mistaken for values below
  // 0x20.
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Gives no rule when both variables are blank, an error when only one is usable, and a rule
// otherwise. Blank is judged after trimming, so a claim of spaces counts as unset.
util::Result<std::optional<OperatorRule>> OperatorRuleFromEnvironment() {
  const std::string claim = util::GetEnv("OIDC_OPERATOR_CLAIM");
  const std::string values = util::GetEnv("OIDC_OPERATOR_VALUES");
  OperatorRule rule;
  rule.claim = Trimmed(claim);
  // Splits at commas and drops empty pieces: "admin, ops,," yields "admin" and "ops". The last
  // piece ends at the end of the text, which moves start to size + 1 and stops the loop.
  for (std::size_t start = 0; start <= values.size();) {
    std::size_t comma = values.find(',', start);
    if (comma == std::string::npos) comma = values.size();
    if (std::string value = Trimmed(std::string_view(values).substr(start, comma - start)); !value.empty()) {
      rule.values.push_back(std::move(value));
    }
    start = comma + 1;
  }
  if (rule.claim.empty() && rule.values.empty()) return std::optional<OperatorRule>();
  if (rule.claim.empty()) return util::Error("OIDC_OPERATOR_CLAIM is not set");
  if (rule.values.empty()) return util::Error("OIDC_OPERATOR_VALUES names no value");
  // The claim is known to be non-empty here, which front() and back() need. Refusing outer and
  // doubled dots means that no part of a path is empty when Grants splits it.
  if (HasControlCharacter(rule.claim) || rule.claim.front() == '.' || rule.claim.back() == '.' ||
      rule.claim.find("..") != std::string::npos) {
    return util::Error("invalid OIDC_OPERATOR_CLAIM: " + claim);
  }
  return std::optional<OperatorRule>(std::move(rule));
}

}  // namespace

bool OperatorRule::Grants(const boost::json::value& answer) const {
  if (!answer.is_object()) return false;
  // The full name is tried first, so a member literally called "a.b" wins over the path from "a"
  // to "b".
  const boost::json::value* claim_value = answer.as_object().if_contains(claim);
  if (claim_value == nullptr) {
    claim_value = &answer;
    // Walks down one part per turn. For "realm_access.roles" the first turn looks up characters 0
    // to 11 and sets start to 13; the second looks up "roles" and sets start to 19, past the size
    // of 18. A missing member or a value that is not an object leaves null and ends the walk.
    for (std::size_t start = 0; claim_value != nullptr && start <= claim.size();) {
      std::size_t dot = claim.find('.', start);
      if (dot == std::string::npos) dot = claim.size();
      const auto* object = claim_value->if_object();
      claim_value =
          object == nullptr ? nullptr : object->if_contains(std::string_view(claim).substr(start, dot - start));
      start = dot + 1;
    }
  }
  if (claim_value == nullptr) return false;
  // Compares exactly, with case. Array elements that are not strings are passed over, and an empty
  // array grants nothing.
  auto granted = [&](const boost::json::value& v) {
    return v.is_string() && std::find(values.begin(), values.end(), std::string_view(v.as_string())) != values.end();
  };
  if (const auto* list = claim_value->if_array()) return std::any_of(list->begin(), list->end(), granted);
  return granted(*claim_value);
}

util::Result<OidcSettings> OidcSettings::FromEnvironment() {
  OidcSettings settings;
  settings.domain = util::GetEnv("OIDC_DOMAIN");
  settings.client_id = util::GetEnv("OIDC_SERVER_CLIENT_ID");
  settings.client_secret = util::GetEnv("OIDC_SERVER_CLIENT_SECRET");
  settings.cache_ttl = ParseSeconds(util::GetEnv("OIDC_INTROSPECTION_CACHE_SECONDS"));
  auto timeout = util::GetEnvSeconds("OIDC_INTROSPECTION_TIMEOUT", settings.introspection_timeout);
  if (!timeout) return timeout.error();
  settings.introspection_timeout = *timeout;
  constexpr long long kMostConcurrent = 1'000'000;
  auto concurrent = util::GetEnvPositive("OIDC_INTROSPECTION_CONCURRENCY", settings.max_concurrent_introspections);
  if (!concurrent) return concurrent.error();
  // Checked before the cast below, so that the number surely fits an int.
  if (*concurrent > kMostConcurrent) {
    return util::Error("invalid OIDC_INTROSPECTION_CONCURRENCY: " + util::GetEnv("OIDC_INTROSPECTION_CONCURRENCY"));
  }
  settings.max_concurrent_introspections = static_cast<int>(*concurrent);
  auto rule = OperatorRuleFromEnvironment();
  if (!rule) return rule.error();
  settings.operator_rule = std::move(*rule);
  return settings;
}

std::string FormUrlEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7f as well. A "+" (0x2B) picks
  // digits 2 and 11 and becomes "%2B", distinct from the "+" that stands for a space.
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Members are initialised in the order the class declares them, and the later ones read settings_
// and introspection_endpoint_ because the parameters have been moved from by then. Client id and
// secret are encoded before they are joined, so a colon inside the id becomes "%3A" and the first
// plain colon is the separator.
TokenIntrospector::TokenIntrospector(http::HttpClient& client, OidcSettings settings, std::string issuer,
                                     std::string introspection_endpoint)
    : client_(client),
      settings_(std::move(settings)),
      issuer_(std::move(issuer)),
      introspection_endpoint_(std::move(introspection_endpoint)),
      endpoint_host_(HostOf(introspection_endpoint_)),
      basic_authorization_("Basic " + util::Base64Encode(FormUrlEncode(settings_.client_id) + ":" +
                                                         FormUrlEncode(settings_.client_secret))),
      cache_(std::make_unique<IntrospectionCache>(settings_.cache_ttl)) {}

// Defined here because the header only declares IntrospectionCache, and destroying the unique_ptr
// needs the complete type.
TokenIntrospector::~TokenIntrospector() = default;

asio::awaitable<util::Result<std::shared_ptr<TokenIntrospector>>> TokenIntrospector::Discover(http::HttpClient& client,
                                                                                              OidcSettings settings) {
  std::string issuer = "https://" + settings.domain;
  const std::string prefix = "OpenID Connect discovery at " + issuer + " failed";
  http::ClientRequest request{.method = "GET",
                              .url = issuer + "/.well-known/openid-configuration",
                              .headers = {{"Accept", "application/json"}},
                              .body = {}};
  auto response = co_await client.Send(std::move(request));
  if (!response) co_return response.error().Wrap(prefix);
  if (response->status != 200) co_return util::Error(prefix + ": " + util::HttpStatusText(response->status));

  auto document = util::ParseJsonText(response->body);
  if (!document) co_return document.error().Wrap(prefix);
  if (!document->is_object()) co_return util::Error(prefix + ": the discovery document is not a JSON object");
  // Read only to require that the document names one; the introspector is given the introspection
  // endpoint alone.
  std::string token_endpoint;
  std::string introspection_endpoint;
  util::JsonObjectReader reader(*document);
  reader.Field("token_endpoint", token_endpoint);
  reader.Field("introspection_endpoint", introspection_endpoint);
  if (auto status = reader.Finish(); !status) co_return status.error().Wrap(prefix);
  if (token_endpoint.empty()) co_return util::Error(prefix + ": the discovery document names no token endpoint");
  if (introspection_endpoint.empty()) {
    co_return util::Error(prefix + ": the discovery document names no introspection endpoint");
  }
  co_return std::make_shared<TokenIntrospector>(client, std::move(settings), std::move(issuer),
                                                std::move(introspection_endpoint));
}

std::string TokenIntrospector::LastTransportError() const {
  std::lock_guard lock(state_mutex_);
  return last_transport_error_;
}

// With several introspections under way, the one that finishes last decides what
// LastTransportError returns.
void TokenIntrospector::NoteProviderState(std::string transport_error) {
  std::lock_guard lock(state_mutex_);
  last_transport_error_ = std::move(transport_error);
}

asio::awaitable<util::Result<Introspection>> TokenIntrospector::Introspect(std::string token) {
  auto now = IntrospectionCache::Clock::now();
  // Looked up before a place is taken, so a cached answer is given even when the limit is reached.
  if (auto kept = cache_->Find(token, now)) co_return *kept;

  // Adding first and comparing the earlier value keeps two callers from both taking the last
  // place. With a limit of 64, the 65th caller sees 64 and takes its own addition back by hand,
  // since no InFlight exists yet to do so.
  if (in_flight_.fetch_add(1) >= settings_.max_concurrent_introspections) {
    in_flight_.fetch_sub(1);
    co_return util::Error(std::string(kTooManyIntrospections));
  }
  // Gives the place back on every way out below, including an exception.
  InFlight place(in_flight_);
  http::ClientRequest request{
      .method = "POST",
      .url = introspection_endpoint_,
      .headers = {{"Authorization", basic_authorization_},
                  {"Content-Type", "application/x-www-form-urlencoded"},
                  {"Accept", "application/json"}},
      .body = "token=" + FormUrlEncode(token) + "&token_type_hint=access_token",
  };
  // Built before the request is moved into SendWithin; it must match the client's error prefix
  // exactly, or WithoutAddress leaves that prefix in.
  const std::string request_line = request.method + " \"" + request.url + "\": ";
  auto response = co_await http::SendWithin(client_, std::move(request), settings_.introspection_timeout);
  if (!response) {
    util::Error failed = WithoutAddress(response.error(), request_line, endpoint_host_);
    NoteProviderState(failed.Message());
    co_return failed;
  }
  // Any HTTP answer clears the noted error, even a status of 500: the provider was reached.
  NoteProviderState("");
  if (response->status != 200) co_return util::Error(util::HttpStatusText(response->status));

  auto document = util::ParseJsonText(response->body);
  if (!document) co_return document.error();
  Introspection answer;
  if (auto status = ReadIntrospection(*document, answer); !status) co_return status.error();
  // The rule needs the whole document, as its claim may be a member that Introspection does not
  // keep. It is settled before Store, so that a reused answer carries the same verdict.
  answer.may_change = !settings_.operator_rule || settings_.operator_rule->Grants(*document);
  // The clock is read again because the wait for the provider may have taken seconds since the
  // lookup.
  cache_->Store(token, answer, IntrospectionCache::Clock::now());
  co_return answer;
}

}  // namespace orlane::auth
