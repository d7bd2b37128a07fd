#pragma once
// Reading settings from the process environment. Unset and empty are the same.

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>

#include "util/result.h"

namespace orlane::util {

// The value of the environment variable, or "" when it is unset.
inline std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The value, or fallback when the variable is unset or empty.
inline std::string GetEnvOr(const char* name, std::string fallback) {
  std::string value = GetEnv(name);
  return value.empty() ? fallback : value;
}

// A positive whole number: fallback when the variable is unset or empty; any other value
// fails with "invalid <name>: <value>".
inline Result<long long> GetEnvPositive(const char* name, long long fallback) {
  const std::string value = GetEnv(name);
  if (value.empty()) return fallback;
  long long n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n <= 0) {
    return Error("invalid " + std::string(name) + ": " + value);
  }
  return n;
}

// A time limit or interval in whole seconds, read as GetEnvPositive reads it, of at most 2^31
// seconds (about 68 years): the clocks count nanoseconds, and a few centuries more would wrap
// around to a time in the past (a limit that always expires, a job due every second).
inline Result<std::chrono::seconds> GetEnvSeconds(const char* name, std::chrono::seconds fallback) {
  constexpr long long kMaxSeconds = 1LL << 31;
  auto n = GetEnvPositive(name, fallback.count());
  if (!n) return n.error();
  if (*n > kMaxSeconds) return Error("invalid " + std::string(name) + ": " + GetEnv(name));
  return std::chrono::seconds(*n);
}

// True when ENV is exactly "dev".
inline bool IsDevMode() { return GetEnv("ENV") == "dev"; }

}  // namespace orlane::util
