#pragma once
// The JSON conventions of the whole system, in one place.
//
// Output: compact, members in the order they are written, "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026 (also U+2028/U+2029), shortest round-trip numbers for 32-bit and
// 64-bit floats, empty lists as [], and ToJson() ends the document with one line feed.
//
// Input: Boost.JSON values read into records; unknown members are ignored, keys match exactly
// or else without regard to case, a null or missing member leaves the target unchanged, and
// wrong types or out-of-range numbers give an Error with a clear text.
//
// A record type T takes part either by describing its fields (util/fields.h), from which its
// writer and reader follow, or by declaring, beside the record (found by argument lookup):
//   void WriteJson(util::JsonWriter&, const T&);
//   util::Status ReadJson(const boost::json::value&, T&);
// A record may describe its fields and still declare its own writer (members beyond the
// described ones); the declared one is chosen.

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/fields.h"
#include "util/result.h"

namespace orlane::util {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view text);
  JsonWriter& Int(std::int64_t n);
  JsonWriter& Uint(std::uint64_t n);
  JsonWriter& Float32(float f);
  JsonWriter& Float64(double d);
  JsonWriter& Bool(bool b);
  JsonWriter& Null();
  // Inserts an already encoded JSON value as it stands.
  JsonWriter& Raw(std::string_view json);

  // Key followed by the value written with WriteJson.
  template <class T>
  JsonWriter& Field(std::string_view key, const T& value);

  // Makes room for bytes more of output without reallocating (a hint; the text is unchanged).
  void Reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

  // The text written so far (no trailing line feed).
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }
  // Drops the text written so far but not the open containers, so that a long document can be
  // handed on in pieces: the next value continues the document where the dropped text ended.
  void ClearText() { out_.clear(); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// Appends a JSON string literal with the system's escapes.
void AppendJsonString(std::string& out, std::string_view text);
// Shortest text that reads back as the same float / double (no exponent between 1e-6 and 1e21).
std::string FormatFloat32(float f);
std::string FormatFloat64(double d);

inline void WriteJson(JsonWriter& w, std::string_view s) { w.String(s); }
inline void WriteJson(JsonWriter& w, const std::string& s) { w.String(s); }
inline void WriteJson(JsonWriter& w, const char* s) { w.String(s); }
inline void WriteJson(JsonWriter& w, bool b) { w.Bool(b); }
inline void WriteJson(JsonWriter& w, float f) { w.Float32(f); }
inline void WriteJson(JsonWriter& w, double d) { w.Float64(d); }
inline void WriteJson(JsonWriter& w, const boost::json::value& v);
template <class E>
  requires std::is_enum_v<E>
void WriteJson(JsonWriter& w, E e);
// A described record: an object of its fields that have a key, in field order.
template <Described T>
void WriteJson(JsonWriter& w, const T& record);
// The members of a described record without the braces, for writers that add members of their own.
template <Described T>
void WriteJsonMembers(JsonWriter& w, const T& record);
template <class T>
void WriteJson(JsonWriter& w, const std::optional<T>& v);
template <class T>
void WriteJson(JsonWriter& w, const std::vector<T>& items);
template <class T>
void WriteJson(JsonWriter& w, const std::map<std::string, T>& members);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
void WriteJson(JsonWriter& w, I n) {
  if constexpr (std::is_signed_v<I>)
    w.Int(n);
  else
    w.Uint(n);
}
template <class T>
void WriteJson(JsonWriter& w, const std::optional<T>& v) {
  if (v)
    WriteJson(w, *v);
  else
    w.Null();
}
template <class T>
void WriteJson(JsonWriter& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const auto& item : items) WriteJson(w, item);
  w.EndArray();
}
template <class T>
void WriteJson(JsonWriter& w, const std::map<std::string, T>& members) {
  w.BeginObject();
  for (const auto& [key, value] : members) w.Field(key, value);
  w.EndObject();
}
void WriteBoostJson(JsonWriter& w, const boost::json::value& v);
inline void WriteJson(JsonWriter& w, const boost::json::value& v) { WriteBoostJson(w, v); }

template <class E>
  requires std::is_enum_v<E>
void WriteJson(JsonWriter& w, E e) {
  WriteJson(w, static_cast<std::underlying_type_t<E>>(e));
}

template <Described T>
void WriteJsonMembers(JsonWriter& w, const T& record) {
  ForEachField<T>([&](const auto& field) {
    if (!field.InJson()) return;
    if constexpr (requires { (record.*field.member).has_value(); }) {
      if (field.Has(FieldOmittedWhenAbsent) && !(record.*field.member).has_value()) return;
    }
    w.Field(field.key, record.*field.member);
  });
}

template <Described T>
void WriteJson(JsonWriter& w, const T& record) {
  w.BeginObject();
  WriteJsonMembers(w, record);
  w.EndObject();
}

template <class T>
JsonWriter& JsonWriter::Field(std::string_view key, const T& value) {
  Key(key);
  WriteJson(*this, value);
  return *this;
}

// One JSON document: the value followed by a line feed.
template <class T>
std::string ToJson(const T& value) {
  JsonWriter w;
  WriteJson(w, value);
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

// ---- input ----

// "string", "number", "object", ... for error texts.
std::string_view JsonKindName(const boost::json::value& v);

// The member named key: exact match first, else the first match without regard to ASCII case.
const boost::json::value* FindMember(const boost::json::object& object, std::string_view key);

// Parses text as one JSON document; the error text names the syntax problem.
Result<boost::json::value> ParseJsonText(std::string_view text);

Status ReadJson(const boost::json::value& v, std::string& out);
Status ReadJson(const boost::json::value& v, bool& out);
Status ReadJson(const boost::json::value& v, float& out);
Status ReadJson(const boost::json::value& v, double& out);
Status ReadJson(const boost::json::value& v, std::int64_t& out);
Status ReadJson(const boost::json::value& v, std::int32_t& out);
Status ReadJson(const boost::json::value& v, std::int16_t& out);
Status ReadJson(const boost::json::value& v, std::uint64_t& out);
Status ReadJson(const boost::json::value& v, std::uint32_t& out);
Status ReadJson(const boost::json::value& v, std::uint16_t& out);
Status ReadJson(const boost::json::value& v, std::uint8_t& out);
Status ReadJson(const boost::json::value& v, boost::json::value& out);
// An RFC 3339 string (see util/time.h, which also holds the matching writer).
Status ReadJson(const boost::json::value& v, std::chrono::system_clock::time_point& out);
template <class E>
  requires std::is_enum_v<E>
Status ReadJson(const boost::json::value& v, E& out);
// A described record: each field that has a key from the member of that name (see Input above).
template <Described T>
Status ReadJson(const boost::json::value& v, T& record);
template <class T>
Status ReadJson(const boost::json::value& v, std::optional<T>& out);
template <class T>
Status ReadJson(const boost::json::value& v, std::vector<T>& out);

template <class T>
Status ReadJson(const boost::json::value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (out) inner = *out;
  if (auto s = ReadJson(v, inner); !s) return s;
  out = std::move(inner);
  return {};
}

// Reads the members of one JSON object into fields; remembers the first failure.
//   JsonObjectReader r(v);
//   r.Field("machineId", s.machineId);
//   return r.Finish();
class JsonObjectReader {
 public:
  explicit JsonObjectReader(const boost::json::value& v);
  template <class T>
  JsonObjectReader& Field(std::string_view key, T& out) {
    if (!status_ || object_ == nullptr) return *this;
    const boost::json::value* member = FindMember(*object_, key);
    if (member == nullptr || member->is_null()) return *this;
    if (Status s = ReadJson(*member, out); !s)
      status_ = Error(s.error().Message() + " (field \"" + std::string(key) + "\")");
    return *this;
  }
  Status Finish() const { return status_; }

 private:
  const boost::json::object* object_ = nullptr;
  Status status_;
};

template <class E>
  requires std::is_enum_v<E>
Status ReadJson(const boost::json::value& v, E& out) {
  std::underlying_type_t<E> n{};
  if (Status s = ReadJson(v, n); !s) return s;
  out = static_cast<E>(n);
  return {};
}

template <Described T>
Status ReadJson(const boost::json::value& v, T& record) {
  JsonObjectReader reader(v);
  ForEachField<T>([&](const auto& field) {
    if (field.InJson()) reader.Field(field.key, record.*field.member);
  });
  return reader.Finish();
}

template <class T>
Status ReadJson(const boost::json::value& v, std::vector<T>& out) {
  if (!v.is_array()) return Error("json: cannot unmarshal " + std::string(JsonKindName(v)) + " into array");
  std::vector<T> items;
  items.reserve(v.as_array().size());
  for (const auto& element : v.as_array()) {
    T item{};
    if (Status s = ReadJson(element, item); !s) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// Parses text and reads it into a T.
template <class T>
Result<T> ParseJson(std::string_view text) {
  auto parsed = ParseJsonText(text);
  if (!parsed) return parsed.error();
  T out{};
  if (Status s = ReadJson(*parsed, out); !s) return s.error();
  return out;
}

}  // namespace orlane::util
