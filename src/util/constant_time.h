#pragma once
// Comparison of secrets (keys, tokens) whose running time does not depend on where the two
// texts first differ.

#include <string_view>

namespace orlane::util {

// True when a and b are equal. The time taken depends only on the lengths of a and b.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace orlane::util
