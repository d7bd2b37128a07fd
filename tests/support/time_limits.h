#pragma once
// Time limits of the tests' waits, stretched by ORLANE_TEST_TIME_FACTOR (a number >= 1, set for the
// tests of the sanitizer builds, which run several times slower) so that a slow build keeps
// checking the same thing instead of failing on a wait tuned for the normal build.

#include <chrono>
#include <cstdlib>

namespace orlane::test {

// `limit` times ORLANE_TEST_TIME_FACTOR (1 when unset or not a number >= 1).
inline std::chrono::milliseconds TimeLimit(std::chrono::milliseconds limit) {
  static const double factor = [] {
    const char* value = std::getenv("ORLANE_TEST_TIME_FACTOR");
    double parsed = value == nullptr ? 1 : std::atof(value);
    return parsed >= 1 ? parsed : 1;
  }();
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(limit.count()) * factor));
}

}  // namespace orlane::test
