#pragma once
// Base64 with the standard alphabet (RFC 4648, section 4).

#include <string>
#include <string_view>

namespace orlane::util {

// Encodes bytes with "=" padding to a multiple of four characters.
std::string Base64Encode(std::string_view bytes);

// Encodes bytes without trailing "=" characters.
std::string Base64EncodeUnpadded(std::string_view bytes);

}  // namespace orlane::util
