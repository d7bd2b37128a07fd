#pragma once
// Reading numbers from a request's query string.

#include <cstdint>
#include <string_view>

#include "http/request.h"

namespace orlane::api::common {

// The first query parameter `name` read as a decimal integer (an optional sign, then digits, in
// the signed 64-bit range); `fallback` when it is absent or not such a number. Negative values
// are returned as they are: the caller decides what they mean.
std::int64_t IntQuery(const http::Request& req, std::string_view name, std::int64_t fallback);

}  // namespace orlane::api::common
