#include "logging/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace orlane::logging {
namespace {

struct LoggerState {
  std::mutex mutex;  // serialises writes so that lines never interleave
  std::function<void(std::string_view)> sink;
  std::function<void(Record)> fatal_hook;
};

LoggerState& State() {
  static LoggerState state;
  return state;
}

std::atomic<int> g_min_level{static_cast<int>(Level::Info)};

bool NeedsQuoting(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view value) {
  if (!NeedsQuoting(value)) {
    out += value;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out += key;
  out.push_back('=');
  AppendValue(out, value);
}

// RFC 3339 local time with milliseconds: 2026-01-31T23:59:59.999+01:00 (Z for UTC).
std::string FormatTime(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  n += std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(millis < 0 ? millis + 1000 : millis));
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    const long magnitude = offset < 0 ? -offset : offset;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                  (magnitude % 3600) / 60);
  }
  return buf;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string FormatLine(const Record& record) {
  std::string line;
  line.reserve(128);
  AppendPair(line, "time", FormatTime(record.time));
  AppendPair(line, "level", LevelName(record.level));
  AppendPair(line, "source", std::string(record.source.file_name()) + ":" + std::to_string(record.source.line()));
  AppendPair(line, "msg", record.message);
  for (const Attr& attr : record.attrs) AppendPair(line, attr.key, attr.value);
  return line;
}

void SetupLogging() {
  const char* configured = std::getenv("LOG_LEVEL");
  const std::string_view name = configured ? configured : "";
  Level level = Level::Info;
  if (name == "debug") level = Level::Debug;
  else if (name == "warn") level = Level::Warn;
  else if (name == "error") level = Level::Error;
  g_min_level = static_cast<int>(level);
}

void SetLineSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(State().mutex);
  State().sink = std::move(sink);
}

void SetFatalErrorHook(std::function<void(Record)> hook) {
  std::lock_guard lock(State().mutex);
  State().fatal_hook = std::move(hook);
}

bool Enabled(Level level) { return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed); }

void Log(Level level, std::string_view message, std::vector<Attr> attrs, std::source_location source) {
  const bool fatal = level == Level::Error;
  if (!fatal && !Enabled(level)) return;
  Record record{std::chrono::system_clock::now(), level, std::string(message), source, std::move(attrs)};
  auto& state = State();
  std::function<void(Record)> hook;
  {
    std::lock_guard lock(state.mutex);
    hook = state.fatal_hook;
  }
  if (fatal && hook) hook(record);
  if (!Enabled(level)) return;
  std::string line = FormatLine(record);
  line.push_back('\n');
  std::lock_guard lock(state.mutex);
  if (state.sink) {
    state.sink(std::string_view(line).substr(0, line.size() - 1));
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

void Printf(std::source_location source, const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  std::string text;
  if (n >= static_cast<int>(sizeof buf)) {
    text.resize(static_cast<std::size_t>(n) + 1);
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(static_cast<std::size_t>(n));
  } else if (n > 0) {
    text.assign(buf, static_cast<std::size_t>(n));
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  Log(Level::Info, text, {}, source);
}

}  // namespace orlane::logging
