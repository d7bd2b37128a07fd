#pragma once
// The OpenID Connect check of one request's Authorization header, without the HTTP plumbing:
// what is refused, with which status and text, and what is logged.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/oidc.h"

namespace orlane::auth {

// A refused request: the status and the plain-text body (without the line feed that the
// answer adds).
struct Refusal {
  int status = 401;
  std::string text;
};

// The token of an Authorization header value that, trimmed of surrounding white space, reads
// "Bearer " followed by at least one character; nullopt otherwise.
std::optional<std::string> ParseBearerToken(std::string_view authorization);

// How far the provider's clock may be ahead of ours: an answer is taken as expired only once
// its "exp" lies this much in the past.
inline constexpr std::chrono::seconds kExpiryClockSkew{30};

// True when the answer names an expiry ("exp") more than kExpiryClockSkew before `now`.
bool HasExpired(const Introspection& answer, std::chrono::system_clock::time_point now);

// True when text contains a number from 500 to 599 standing as a word of its own (not part of
// a longer run of letters, digits or underscores): the sign of an identity provider failure.
bool NamesServerError(std::string_view text);

// Checks the header value by introspection. Logs debug "checking authorization", and on a
// refusal warning "no authorization header", "unauthorized" (with `error`) or "service
// unavailable" (with `error`). Refusals:
//   401 "missing or malformed token"  - no usable bearer token
//   401 "unauthorized"                - the provider says the token is not active, or its
//                                       answer has expired (HasExpired)
//   401 "token introspection failed: <cause>" - the provider could not be asked; the cause
//                                       never names the provider's address (see Introspect)
//   403 with that same text           - when the cause names a 5xx status
//   503 kTooManyIntrospections        - the limit of introspections at once is reached
asio::awaitable<std::variant<Introspection, Refusal>> CheckBearerToken(TokenIntrospector& introspector,
                                                                       std::string_view authorization);

}  // namespace orlane::auth
