#pragma once
// Percent-encoding of URL paths and query strings.

#include <optional>
#include <string>
#include <string_view>

namespace orlane::http {

// Decodes %XX escapes; with `plusIsSpace` also "+" as " " (query strings). Returns nothing when
// an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space = false);
// The same into `out` (replacing its contents, keeping its memory). Returns false when an escape
// is malformed; `out` then holds part of the text.
bool PercentDecodeTo(std::string_view text, std::string& out, bool plus_is_space = false);

// Escapes every byte of `path` that may not appear literally in a URL path ("/" is kept).
std::string EscapePath(std::string_view path);

}  // namespace orlane::http
