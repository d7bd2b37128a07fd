/*
 * Turns C++ values into the text form PostgreSQL parses, with floats and times going through the
 * util formatters and lists becoming array literals built by hand in element order.
 */
#include "database/pg/params.h"

#include <cmath>

#include "util/time.h"

namespace orlane::database::pg {

namespace {

template <class F>
std::optional<std::string> NonFiniteText(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return std::nullopt;
}

}  // namespace

Param ToParam(float f) {
  if (auto text = NonFiniteText(f)) return text;
  return util::FormatFloat32(f);
}

Param ToParam(double d) {
  if (auto text = NonFiniteText(d)) return text;
  return util::FormatFloat64(d);
}

Param ToParam(std::chrono::system_clock::time_point t) { return util::FormatRfc3339(t); }

Param ToParam(const std::vector<std::int64_t>& numbers) {
  std::string out = "{";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(numbers[i]);
  }
  out.push_back('}');
  return out;
}

Param ToParam(const std::vector<std::string>& texts) {
  // Two braces, then two quotes and a comma per element: {"a","b"} reserves 10 for 9 characters.
  // Escapes are not counted, so the string may still grow.
  std::size_t length = 2;
  for (const std::string& text : texts) length += text.size() + 3;
  std::string out;
  out.reserve(length);
  out.push_back('{');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Quoting every element keeps an empty string an element and the word NULL a text rather than
    // SQL NULL.
    out.push_back('"');
    for (const char c : texts[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

}  // namespace orlane::database::pg
