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

// A time limit in whole seconds, read as GetEnvPositive reads it.
inline Result<std::chrono::seconds> GetEnvSeconds(const char* name, std::chrono::seconds fallback) {
  auto n = GetEnvPositive(name, fallback.count());
  if (!n) return n.error();
  return std::chrono::seconds(*n);
}

// True when ENV is exactly "dev".
inline bool IsDevMode() { return GetEnv("ENV") == "dev"; }

}  // namespace orlane::util
