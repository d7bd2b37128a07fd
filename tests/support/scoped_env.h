#pragma once
// Sets or unsets environment variables for the lifetime of the object and restores the
// previous values afterwards. Tests only: the process environment is not thread-safe.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orlane::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) Set(name, value);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or unsets it when `value` is empty (nullopt).
  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* previous = std::getenv(name.c_str());
    saved_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
    Apply(name, value);
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Switches the process's local time zone (a TZ value such as "CET-1CEST,M3.5.0,M10.5.0/3");
// the previous zone is back after destruction.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) : env_{{"TZ", tz}} { tzset(); }

 private:
  struct ReloadZone {
    ~ReloadZone() { tzset(); }
  } reload_;  // destroyed after env_ has restored TZ
  ScopedEnv env_;
};

}  // namespace orlane::test
