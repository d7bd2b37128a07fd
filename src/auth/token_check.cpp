/*
 * Decides whether a request's Authorization header is accepted. CheckBearerToken extracts the
 * token, has the introspector look it up, and sorts the outcome into a refusal or the answer
 * itself. The order of its tests matters: call failures are handled before the answer is read, and
 * an active answer must still pass the expiry test.
 */
#include "auth/token_check.h"

#include <cctype>

#include "logging/log.h"

namespace orlane::auth {

namespace {

// The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> ParseBearerToken(std::string_view authorization) {
  constexpr std::string_view kPrefix = "Bearer ";
  std::string_view value = Trim(authorization);
  // Trimming came first, so "Bearer " with nothing after it has shrunk to "Bearer" and fails the
  // prefix test.
  if (!value.starts_with(kPrefix) || value.size() == kPrefix.size()) return std::nullopt;
  return std::string(value.substr(kPrefix.size()));
}

bool HasExpired(const Introspection& answer, std::chrono::system_clock::time_point now) {
  if (!answer.expires_at) return false;
  // Compared in whole seconds: "exp" may lie far beyond what a time_point of the clock holds.
  // With whole-second exp, exp + skew < now holds exactly when it is below now rounded up.
  const std::int64_t limit = std::chrono::ceil<std::chrono::seconds>(now.time_since_epoch()).count();
  // With exp 1000 and a skew of 30, now at 1030 s gives 1000 < 1000, not expired; 1030.5 s rounds
  // up to 1031 and gives 1000 < 1001, expired.
  return *answer.expires_at < limit - kExpiryClockSkew.count();
}

// Steps through whole words, so "502 Bad Gateway" matches, while "1500" and "x502" are each one
// longer word and do not.
bool NamesServerError(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!IsWordChar(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && IsWordChar(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    if (word.size() == 3 && word[0] == '5' && std::isdigit(static_cast<unsigned char>(word[1])) &&
        std::isdigit(static_cast<unsigned char>(word[2]))) {
      return true;
    }
    i = end;
  }
  return false;
}

asio::awaitable<std::variant<Introspection, Refusal>> CheckBearerToken(TokenIntrospector& introspector,
                                                                       std::string_view authorization) {
  logging::Debug("checking authorization");
  std::optional<std::string> token = ParseBearerToken(authorization);
  if (!token) {
    logging::Warn("no authorization header");
    co_return Refusal{401, "missing or malformed token"};
  }
  auto answer = co_await introspector.Introspect(std::move(*token));
  // Recognised by its text, so both sides must keep using the constant. Tested before the general
  // failure below, which would otherwise answer 401.
  if (!answer && answer.error().Message() == kTooManyIntrospections) {
    logging::Warn("service unavailable", {{"error", answer.error()}});
    co_return Refusal{503, std::string(kTooManyIntrospections)};
  }
  if (!answer) {
    std::string text = "token introspection failed: " + answer.error().Message();
    if (NamesServerError(text)) {
      logging::Warn("service unavailable", {{"error", text}});
      co_return Refusal{403, std::move(text)};
    }
    logging::Warn("unauthorized", {{"error", text}});
    co_return Refusal{401, std::move(text)};
  }
  if (!answer->active) {
    logging::Warn("unauthorized", {{"error", "token is not active"}});
    co_return Refusal{401, "unauthorized"};
  }
  // Applies to cached answers as well as to fresh ones.
  if (HasExpired(*answer, std::chrono::system_clock::now())) {
    logging::Warn("unauthorized", {{"error", "token has expired"}});
    co_return Refusal{401, "unauthorized"};
  }
  co_return std::move(*answer);
}

}  // namespace orlane::auth
