#pragma once
// A short-lived memory of active introspection answers, so that a burst of requests with the
// same access token asks the identity provider once. Entries live at most the configured time
// and never past the token's own expiry; inactive answers are never kept. Tokens are held only
// as their SHA-256 digests. Safe to use from several threads at once.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/oidc.h"

namespace orlane::auth {

class IntrospectionCache {
 public:
  using Clock = std::chrono::system_clock;

  // A ttl of zero keeps nothing. At most `capacity` tokens are held.
  explicit IntrospectionCache(std::chrono::seconds ttl, std::size_t capacity = 10000);

  // The kept answer for token, if one is kept and has not run out at `now`.
  std::optional<Introspection> Find(std::string_view token, Clock::time_point now);

  // Keeps an active answer until now + ttl or its "exp", whichever comes first.
  void Store(std::string_view token, const Introspection& answer, Clock::time_point now);

 private:
  struct Entry {
    Introspection answer;
    Clock::time_point until;
  };
  void DropExpired(Clock::time_point now);

  std::chrono::seconds ttl_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace orlane::auth
