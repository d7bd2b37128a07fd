#pragma once
// Reading settings from the process environment. Unset and empty are the same.

#include <cstdlib>
#include <string>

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

// True when ENV is exactly "dev".
inline bool IsDevMode() { return GetEnv("ENV") == "dev"; }

}  // namespace orlane::util
