#pragma once
// The process-wide structured logger. Safe to use from every thread at once.
//
//   logging::Error("Failed to fetch servers", {{"error", err}, {"server", host}});
//
// Records at or above the configured level are written to standard output as one line each:
//   time=2026-01-31T23:59:59.999+01:00 level=INFO source=/abs/file.cpp:12 msg="Serving at :8090" key=value
// Once app/logging_setup.h's SetupLogging has run, every record at error level is also sent as an
// ntfy notification. The handlers themselves are in logging/handler.h.

#include <chrono>
#include <concepts>
#include <memory>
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

// The receiver of log records. Implementations are safe to use from every thread at once.
class Handler {
 public:
  virtual ~Handler() = default;
  // True when records of this level are handled; Log drops the others before building them.
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
};

// Installs the process-wide handler (SetupLogging does this at start). Until then records at
// info level and above go to standard output.
void SetDefaultHandler(std::shared_ptr<Handler> handler);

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

// The plain line logger: the formatted text, without one trailing line feed, becomes an info record.
void Printf(std::source_location source, const char* format, ...) __attribute__((format(printf, 2, 3)));
#define ORLANE_PRINTF(...) ::orlane::logging::Printf(std::source_location::current(), __VA_ARGS__)

}  // namespace orlane::logging
