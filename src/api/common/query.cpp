/*
 * Reads a query parameter strictly: the whole text must be a number, so "12x" or " 12" gives the
 * fallback and not 12.
 */
#include "api/common/query.h"

#include <charconv>
#include <string>

namespace orlane::api::common {

std::int64_t IntQuery(const http::Request& req, std::string_view name, std::int64_t fallback) {
  const std::string text = req.Query(name);
  std::string_view number = text;
  // std::from_chars accepts a minus sign but no plus sign, so "+7" has to become "7" first.
  if (number.starts_with('+')) number.remove_prefix(1);
  std::string_view digits = number.starts_with('-') ? number.substr(1) : number;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits alone can still overflow: 9223372036854775808 is one above the largest value and gives
  // the fallback.
  if (ec != std::errc() || end != number.data() + number.size()) return fallback;
  return value;
}

}  // namespace orlane::api::common
