#pragma once
// The process-wide structured logger. Safe to use from every thread at once.
//
//   logging::Error("Failed to fetch servers", {{"error", err}, {"server", host}});
//
// Records at or above the configured level are written to standard output as one line each:
//   time=2026-01-31T23:59:59.999+01:00 level=INFO source=/abs/file.cpp:12 msg="Serving at :8090" key=value
// Every record at error level is also handed to the fatal-error hook (the ntfy notifier).

#include <chrono>
#include <concepts>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace orlane::logging {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// One key/value attribute; values are kept as their text form.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const util::Error& e) : key(k), value(e.Message()) {}
  Attr(std::string_view k, bool b) : key(k), value(b ? "true" : "false") {}
  template <class N>
    requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool>)
  Attr(std::string_view k, N n) : key(k), value(std::to_string(n)) {}
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  std::source_location source;
  std::vector<Attr> attrs;
};

// Formats one output line (without the line feed) exactly as it is written.
std::string FormatLine(const Record& record);

// Reads LOG_LEVEL ("debug", "warn", "error"; anything else means info) and installs the
// standard-output writer with that minimum level. Installing again replaces the writer.
void SetupLogging();

// Replaces where lines go (standard output by default); for tests.
void SetLineSink(std::function<void(std::string_view line)> sink);

// Called, for a copy of each error-level record, after SetupLogging; must not block.
void SetFatalErrorHook(std::function<void(Record)> hook);

bool Enabled(Level level);
void Log(Level level, std::string_view message, std::vector<Attr> attrs,
         std::source_location source = std::source_location::current());

inline void Debug(std::string_view message, std::vector<Attr> attrs = {},
                  std::source_location source = std::source_location::current()) {
  Log(Level::Debug, message, std::move(attrs), source);
}
inline void Info(std::string_view message, std::vector<Attr> attrs = {},
                 std::source_location source = std::source_location::current()) {
  Log(Level::Info, message, std::move(attrs), source);
}
inline void Warn(std::string_view message, std::vector<Attr> attrs = {},
                 std::source_location source = std::source_location::current()) {
  Log(Level::Warn, message, std::move(attrs), source);
}
inline void Error(std::string_view message, std::vector<Attr> attrs = {},
                  std::source_location source = std::source_location::current()) {
  Log(Level::Error, message, std::move(attrs), source);
}

// The plain line logger: the formatted text becomes an info record.
void Printf(std::source_location source, const char* format, ...) __attribute__((format(printf, 2, 3)));
#define ORLANE_PRINTF(...) ::orlane::logging::Printf(std::source_location::current(), __VA_ARGS__)

}  // namespace orlane::logging
