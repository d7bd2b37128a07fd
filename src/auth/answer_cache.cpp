/*
 * Answers repeat token checks from memory. Find and Store digest the token before taking the
 * mutex, so hashing holds up no other caller. An entry's end time is fixed when it is stored; Find
 * drops an entry it meets past that time, and Store sweeps out the other expired ones only when it
 * needs room.
 */
#include "auth/answer_cache.h"

#include <openssl/sha.h>

#include <algorithm>

namespace orlane::auth {

namespace {

std::string Digest(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

IntrospectionCache::IntrospectionCache(std::chrono::seconds ttl, std::size_t capacity)
    : ttl_(ttl), capacity_(capacity) {}

std::optional<Introspection> IntrospectionCache::Find(std::string_view token, Clock::time_point now) {
  if (ttl_.count() <= 0) return std::nullopt;
  std::string key = Digest(token);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.until <= now) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.answer;
}

void IntrospectionCache::Store(std::string_view token, const Introspection& answer, Clock::time_point now) {
  if (ttl_.count() <= 0 || !answer.active || capacity_ == 0) return;
  Clock::time_point until = now + ttl_;
  if (answer.expires_at) {
    // "exp" is compared in seconds first: far from now it would not fit a time_point.
    const std::int64_t expiry = *answer.expires_at;
    if (expiry <= std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count()) return;
    // With now at 1000 s and a ttl of 60 s, an expiry of 1030 shortens the entry to 1030, while
    // 1090 leaves it at 1060.
    if (expiry < std::chrono::floor<std::chrono::seconds>(until.time_since_epoch()).count()) {
      until = Clock::time_point(std::chrono::seconds(expiry));
    }
  }
  if (until <= now) return;
  std::string key = Digest(token);
  std::lock_guard lock(mutex_);
  // Replacing a held token's entry needs no room. If the sweep frees nothing, all entries go,
  // which bounds memory at the cost of asking the provider again.
  if (entries_.size() >= capacity_ && !entries_.contains(key)) {
    DropExpired(now);
    if (entries_.size() >= capacity_) entries_.clear();
  }
  entries_[std::move(key)] = Entry{answer, until};
}

// The caller must hold mutex_, which is not recursive: locking it again here would deadlock.
void IntrospectionCache::DropExpired(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& item) { return item.second.until <= now; });
}

}  // namespace orlane::auth
