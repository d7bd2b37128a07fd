#include "util/json.h"

#include <boost/json/parse.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace orlane::util {

// Runs before each key and each value. Right after a key it only clears the flag, so no comma
// lands between the key and its value. Otherwise it writes a comma unless this is the container's
// first entry; at the top level first_ is empty and nothing is written. In {"a":1,"b":2} the comma
// comes from Key("b"), not from Int(2).
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  // Must run before the push below: the comma belongs to the enclosing container, whose entry is
  // still the last one in first_.
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(out_, text);
  return *this;
}

namespace {

template <class N>
void AppendNumber(std::string& out, N n) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room and r.ec needs no check.
  char digits[24];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

}  // namespace

JsonWriter& JsonWriter::Int(std::int64_t n) {
  BeforeValue();
  AppendNumber(out_, n);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t n) {
  BeforeValue();
  AppendNumber(out_, n);
  return *this;
}

JsonWriter& JsonWriter::Float32(float f) {
  BeforeValue();
  out_ += FormatFloat32(f);
  return *this;
}

JsonWriter& JsonWriter::Float64(double d) {
  BeforeValue();
  out_ += FormatFloat64(d);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not valid.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t n = 0;
  unsigned min = 0;
  unsigned code = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    code = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    code = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    code = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

// Lays out the shortest round-trip digits the way JavaScript and Go do: plain decimal
// notation for magnitudes in [1e-6, 1e21), exponent notation ("1e-7", "1e+21") otherwise.
std::string FormatShortest(double value, bool single) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // The cast back to float matters: the shortest digits for 0.1f are "1", but widened to double
  // the same value needs 0.10000000149011612.
  const std::to_chars_result r =
      single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), std::chars_format::scientific)
             : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = text.find('e');
  const bool negative = text.front() == '-';
  // Collects the digits without sign and point. For -1500 the text is "-1.5e+03", which gives
  // digits "15" and, below, exponent 3.
  std::string digits;
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::stoi(std::string(text.substr(e + 1)));
  std::string out = negative ? "-" : "";
  const double magnitude = std::fabs(value);
  // Zero is kept out of the exponent form although it is below 1e-6; it ends up as "0", or "-0"
  // for negative zero.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out.append(1, '.').append(digits, 1);
    // The exponent is rebuilt because to_chars pads it to two digits: "1e-07" has to come out as
    // "1e-7".
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return out;
  }
  if (exponent < 0) {
    // For 0.0025 the digits are "25" and the exponent is -3, so two zeros go between the point and
    // the digits.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
    // A whole number: for 1500, "15" with exponent 3 needs 3 + 1 - 2 = 2 zeros at the end.
    out += digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    // For 12.5 the digits are "125" and the exponent is 1, so the point goes after the second
    // digit.
    out += digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
           digits.substr(static_cast<std::size_t>(exponent) + 1);
  }
  return out;
}

}  // namespace

namespace {

// Bytes that stand for themselves inside a string literal: printable ASCII except the quote,
// the backslash and the three characters escaped for HTML ("<", ">", "&").
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  // Includes 0x7F, which JSON allows unescaped. Bytes from 0x80 up stay false, so AppendJsonString
  // stops at them and checks them as UTF-8.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain bytes go out as one block.
    std::size_t end = i;
    while (end < text.size() && kPlainBytes[static_cast<unsigned char>(text[end])]) ++end;
    out.append(text.data() + i, end - i);
    i = end;
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendUnicodeEscape(out, c);  // "<", ">", "&" and the other control characters
      }
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(text, i);
    // Only the one bad byte is replaced and decoding resumes at the next, so a broken sequence
    // cannot swallow valid text after it: E2 82 41 becomes two replacement characters and "A".
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // The two characters are E2 80 A8 and E2 80 A9, so the lowest bit of the last byte selects
      // the code.
      AppendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(text[i + 2]) & 1));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string FormatFloat32(float f) { return FormatShortest(f, true); }
std::string FormatFloat64(double d) { return FormatShortest(d, false); }

void WriteBoostJson(JsonWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: w.Null(); break;
    case boost::json::kind::bool_: w.Bool(v.get_bool()); break;
    case boost::json::kind::int64: w.Int(v.get_int64()); break;
    case boost::json::kind::uint64: w.Uint(v.get_uint64()); break;
    // A whole double loses its point here: 1.0 is written as "1", and parsing that text again
    // gives an integer.
    case boost::json::kind::double_: w.Float64(v.get_double()); break;
    case boost::json::kind::string: w.String(v.get_string()); break;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& item : v.get_array()) WriteBoostJson(w, item);
      w.EndArray();
      break;
    case boost::json::kind::object:
      w.BeginObject();
      for (const auto& member : v.get_object()) {
        w.Key(member.key());
        WriteBoostJson(w, member.value());
      }
      w.EndObject();
      break;
  }
}

// ---- input ----

std::string_view JsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error TypeError(const boost::json::value& v, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(JsonKindName(v)) + " into value of type " + std::string(type));
}

std::string NumberText(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  return FormatFloat64(v.get_double());
}

template <class I>
Status ReadInteger(const boost::json::value& v, I& out, std::string_view type) {
  if (!v.is_int64() && !v.is_uint64() && !v.is_double()) return TypeError(v, type);
  const auto range = [&] {
    return Error("json: cannot unmarshal number " + NumberText(v) + " into value of type " + std::string(type));
  };
  // Doubles are refused even when whole. Boost.JSON parses 1.0 and 1e3 as doubles, and also
  // integers too large for 64 bits.
  if (v.is_double()) return range();
  if (v.is_int64()) {
    const std::int64_t n = v.get_int64();
    if constexpr (std::is_signed_v<I>) {
      if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) return range();
    } else {
      // The sign is tested before the cast: -1 would turn into 2^64 - 1, which a uint64 target
      // would accept.
      if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<I>::max()) return range();
    }
    out = static_cast<I>(n);
    return {};
  }
  // The parser picks uint64 only for numbers above the int64 maximum, so for parsed text just a
  // uint64 target passes the next check.
  const std::uint64_t n = v.get_uint64();
  if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return range();
  out = static_cast<I>(n);
  return {};
}

}  // namespace

// Looking up "id" in {"ID":1,"id":2} finds 2, although "ID" comes first. The result points into
// object and must not be used after object is changed or destroyed.
const boost::json::value* FindMember(const boost::json::object& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &it->value();
  for (const auto& member : object) {
    if (EqualsIgnoringCase(member.key(), key)) return &member.value();
  }
  return nullptr;
}

Result<boost::json::value> ParseJsonText(std::string_view text) {
  boost::system::error_code ec;
  // With an error_code, malformed text is reported through ec instead of an exception.
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Error("invalid JSON: " + ec.message());
  return v;
}

Status ReadJson(const boost::json::value& v, std::string& out) {
  if (!v.is_string()) return TypeError(v, "string");
  out = v.get_string();
  return {};
}

Status ReadJson(const boost::json::value& v, bool& out) {
  if (!v.is_bool()) return TypeError(v, "bool");
  out = v.get_bool();
  return {};
}

Status ReadJson(const boost::json::value& v, double& out) {
  if (v.is_double())
    out = v.get_double();
  else if (v.is_int64())
    out = static_cast<double>(v.get_int64());
  else if (v.is_uint64())
    out = static_cast<double>(v.get_uint64());
  else
    return TypeError(v, "float64");
  return {};
}

Status ReadJson(const boost::json::value& v, float& out) {
  double d = 0;
  // The inner error would name float64, so it is replaced by one that names the caller's type.
  if (!ReadJson(v, d)) return TypeError(v, "float32");
  // Must come before the cast, since converting a finite double outside the float range is
  // undefined; 1e39 fails here.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    return Error("json: cannot unmarshal number " + NumberText(v) + " into value of type float32");
  }
  out = static_cast<float>(d);
  return {};
}

Status ReadJson(const boost::json::value& v, std::int64_t& out) { return ReadInteger(v, out, "int64"); }
Status ReadJson(const boost::json::value& v, std::int32_t& out) { return ReadInteger(v, out, "int32"); }
Status ReadJson(const boost::json::value& v, std::int16_t& out) { return ReadInteger(v, out, "int16"); }
Status ReadJson(const boost::json::value& v, std::uint64_t& out) { return ReadInteger(v, out, "uint64"); }
Status ReadJson(const boost::json::value& v, std::uint32_t& out) { return ReadInteger(v, out, "uint32"); }
Status ReadJson(const boost::json::value& v, std::uint16_t& out) { return ReadInteger(v, out, "uint16"); }
Status ReadJson(const boost::json::value& v, std::uint8_t& out) { return ReadInteger(v, out, "uint8"); }

Status ReadJson(const boost::json::value& v, boost::json::value& out) {
  out = v;
  return {};
}

JsonObjectReader::JsonObjectReader(const boost::json::value& v) {
  if (v.is_object())
    object_ = &v.get_object();
  else if (!v.is_null())
    status_ = TypeError(v, "object");
}

}  // namespace orlane::util
