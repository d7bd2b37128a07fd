/*
 * Turns log records into key=value lines and writes them to a Writer or to standard output.
 * FormatLine passes each key and value through the quoting helpers, which decode UTF-8 to decide
 * what can stand bare and what has to be escaped, so a line break in a message cannot split a
 * line. CustomHandler wraps another handler and tells a notifier about records of level Error
 * before passing every record on.
 */
#include "logging/handler.h"

#include <cstdio>
#include <ctime>

namespace orlane::logging {
namespace {

// Lies above the last code point, 0x10FFFF, so no decoded character equals it; IsPrintable rejects
// it too.
constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Decodes the UTF-8 sequence at text[i]; sets `length` to the bytes used (1 for invalid input).
char32_t DecodeRune(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  length = 1;
  std::size_t extra;
  char32_t rune;
  // The smallest value that needs this many bytes. It exposes overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  char32_t minimum;
  if (lead < 0x80) return lead;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, rune = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, rune = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, rune = lead & 0x07, minimum = 0x10000;
  } else {
    // A continuation byte without a lead, or a byte from 0xF8 on.
    return kInvalidRune;
  }
  // The sequence is cut off by the end of the text. Length stays 1 on each invalid path, so
  // callers move on by one byte and always make progress.
  if (i + extra >= text.size()) return kInvalidRune;
  for (std::size_t k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return kInvalidRune;
    // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    rune = (rune << 6) | (byte(i + k) & 0x3F);
  }
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kInvalidRune;
  length = extra + 1;
  return rune;
}

// Printable in the sense of Go's strconv.IsPrint for the characters that matter in practice:
// not a control character, not a space other than U+0020, not a format character, not private
// use and not a non-character.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E || (r >= 0x2000 && r <= 0x200F) ||
      (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The mask finds the last two code points of each plane, for example 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;
  return true;
}

bool NeedsQuoting(std::string_view text) {
  // A bare empty value would leave nothing after the "=".
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    const char32_t r = DecodeRune(text, i, length);
    // A backslash alone does not call for quotes: C:\dir stays as it is, and its backslash is
    // doubled only when something else forces quoting.
    if (r == ' ' || r == '=' || r == '"' || (r != '\\' && !IsPrintable(r))) return true;
    i += length;
  }
  return false;
}

void AppendHex(std::string& out, const char* prefix, char32_t value, int digits) {
  // The longest result is "\U" with 8 digits, 11 bytes with the terminating NUL.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, static_cast<unsigned>(value));
  out += buffer;
}

// Go's strconv.Quote.
void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    const char32_t r = DecodeRune(text, i, length);
    if (r == kInvalidRune) {
      // Writes the raw byte, since there is no character to name; a broken sequence comes out byte
      // by byte.
      AppendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(text.substr(i, length));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            AppendHex(out, "\\x", r, 2);
          } else if (r < 0x10000) {
            AppendHex(out, "\\u", r, 4);
          } else {
            AppendHex(out, "\\U", r, 8);
          }
      }
    }
    i += length;
  }
  out.push_back('"');
}

void AppendText(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    AppendQuoted(out, text);
  } else {
    out += text;
  }
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  // The separator depends on `out` being empty, so `out` must hold nothing but earlier pairs.
  if (!out.empty()) out.push_back(' ');
  AppendText(out, key);
  out.push_back('=');
  AppendText(out, value);
}

std::tm LocalTime(std::chrono::system_clock::time_point time, long& millis) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  long long seconds = since_epoch / 1000;
  millis = static_cast<long>(since_epoch % 1000);
  // Division rounds toward zero, so times before 1970 need a correction: -1 ms gives 0 s and -1
  // ms, which becomes -1 s and 999 ms.
  if (millis < 0) millis += 1000, seconds -= 1;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

// RFC 3339 local time with milliseconds: 2026-01-31T23:59:59.999+01:00 ("Z" for UTC).
std::string FormatRfc3339Millis(std::chrono::system_clock::time_point time) {
  long millis;
  const std::tm local = LocalTime(time, millis);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  n += static_cast<std::size_t>(std::snprintf(buffer + n, sizeof buffer - n, ".%03ld", millis));
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    std::snprintf(buffer + n, sizeof buffer - n, "Z");
  } else {
    // The sign is printed separately, so the hours and minutes are taken from the absolute value:
    // -12600 s gives "-03:30".
    const long magnitude = offset < 0 ? -offset : offset;
    std::snprintf(buffer + n, sizeof buffer - n, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                  (magnitude % 3600) / 60);
  }
  return buffer;
}

}  // namespace

// Names are matched exactly, in lower case; anything else, the empty string included, means Info.
Level ParseLevel(std::string_view name) {
  if (name == "debug") return Level::Debug;
  if (name == "warn") return Level::Warn;
  if (name == "error") return Level::Error;
  return Level::Info;
}

std::string FormatLine(const Record& record) {
  std::string line;
  line.reserve(160);
  AppendPair(line, "time", FormatRfc3339Millis(record.time));
  AppendPair(line, "level", LevelName(record.level));
  AppendPair(line, "source", std::string(record.source.file_name()) + ":" + std::to_string(record.source.line()));
  AppendPair(line, "msg", record.message);
  for (const Attr& attr : record.attrs) AppendPair(line, attr.key, attr.value);
  return line;
}

// Meant for reading, not parsing: times are whole local seconds, and the message and attributes
// are neither quoted nor escaped.
std::string FatalNotificationBody(const Record& record) {
  long millis;
  const std::tm local = LocalTime(record.time, millis);
  char time_text[32];
  std::strftime(time_text, sizeof time_text, "%Y-%m-%d %H:%M:%S", &local);
  std::string body = std::string("Time: ") + time_text + "\nMessage: " + record.message +
                     "\nSource: " + record.source.function_name() + "@" + record.source.file_name() + ":" +
                     std::to_string(record.source.line());
  for (const Attr& attr : record.attrs) body += " - " + attr.key + "=" + attr.value;
  return body;
}

TextHandler::TextHandler(Level min_level, Writer writer) : min_level_(min_level), writer_(std::move(writer)) {}

// Handle does not repeat this test, so a caller that skips it gets its record written whatever the
// level.
bool TextHandler::Enabled(Level level) const { return level >= min_level_; }

void TextHandler::Handle(const Record& record) {
  std::string line = FormatLine(record);
  line.push_back('\n');
  // The line is complete before the lock is taken, so threads wait only for the writing and lines
  // do not mix. The writer runs with the lock held.
  std::lock_guard lock(mutex_);
  if (writer_) {
    writer_(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

// `base` must not be null, as it is used unchecked; an empty notifier just turns notification off.
CustomHandler::CustomHandler(std::shared_ptr<Handler> base, FatalNotifier notify_fatal)
    : base_(std::move(base)), notify_fatal_(std::move(notify_fatal)) {}

bool CustomHandler::Enabled(Level level) const { return base_->Enabled(level); }

void CustomHandler::Handle(const Record& record) {
  // The notifier runs first and on the logging thread, so the record reaches the base handler only
  // after it returns.
  if (record.level == Level::Error && notify_fatal_) notify_fatal_(record);
  base_->Handle(record);
}

}  // namespace orlane::logging
