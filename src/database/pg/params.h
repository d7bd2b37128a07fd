#pragma once
// Statement parameters: every value from outside reaches SQL as one of these, never as text
// spliced into a statement. Values travel in PostgreSQL's text format; the server infers each
// parameter's type from the statement (add a cast such as "$1::jsonb" where it cannot).

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/json.h"

namespace orlane::database::pg {

// One parameter: its text, or nullopt for SQL NULL.
using Param = std::optional<std::string>;
using Params = std::vector<Param>;

inline Param ToParam(std::nullptr_t) { return std::nullopt; }
inline Param ToParam(std::string_view s) { return std::string(s); }
inline Param ToParam(const std::string& s) { return s; }
inline Param ToParam(const char* s) { return std::string(s); }
inline Param ToParam(bool b) { return std::string(b ? "true" : "false"); }
// Floating-point values in the shortest text that reads back exactly; infinities and NaN in
// PostgreSQL's spelling ("Infinity", "-Infinity", "NaN").
Param ToParam(float f);
Param ToParam(double d);
// A point in time as RFC 3339 text (microseconds are what the database keeps).
Param ToParam(std::chrono::system_clock::time_point t);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Param ToParam(I n) {
  return std::to_string(n);
}
template <class E>
  requires std::is_enum_v<E>
Param ToParam(E e) {
  return std::to_string(static_cast<std::underlying_type_t<E>>(e));
}
template <class T>
Param ToParam(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return ToParam(*v);
}
// A list of whole numbers as an array literal ("{1,2,3}"), for "= any($1::bigint[])".
Param ToParam(const std::vector<std::int64_t>& numbers);
// A list of texts as an array literal, every element quoted ({"a","b \"c\""}), for
// "unnest($1::text[])"; each element reads back as it was, spaces, braces and commas included.
Param ToParam(const std::vector<std::string>& texts);

// One statement with its parameters, for sending several at once (Transaction::Pipeline).
struct Statement {
  std::string sql;
  Params params;
};

template <class... Args>
Statement MakeStatement(std::string sql, const Args&... args) {
  return Statement{std::move(sql), Params{ToParam(args)...}};
}

}  // namespace orlane::database::pg
