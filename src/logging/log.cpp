/*
 * Holds the process-wide handler and routes log calls to it. Printf formats its text and hands it
 * to Log, which asks the current handler whether the level is enabled before building a record.
 * The handler can be replaced while other threads are logging.
 */
#include "logging/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "logging/handler.h"

namespace orlane::logging {
namespace {

// Built on first use, so logging also works from static initialisers that run before main.
std::atomic<std::shared_ptr<Handler>>& DefaultHandler() {
  static std::atomic<std::shared_ptr<Handler>> handler{std::make_shared<TextHandler>(Level::Info)};
  return handler;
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

void SetDefaultHandler(std::shared_ptr<Handler> handler) { DefaultHandler().store(std::move(handler)); }

bool Enabled(Level level) { return DefaultHandler().load()->Enabled(level); }

void Log(Level level, std::string_view message, std::vector<Attr> attrs, std::source_location source) {
  // One load serves both calls below, and this copy keeps the handler alive if another thread
  // replaces it meanwhile.
  const std::shared_ptr<Handler> handler = DefaultHandler().load();
  if (!handler->Enabled(level)) return;
  handler->Handle(Record{std::chrono::system_clock::now(), level, std::string(message), source, std::move(attrs)});
}

void Printf(std::source_location source, const char* format, ...) {
  if (!Enabled(Level::Info)) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its argument list, so it gets a copy and `args` stays fresh for the
  // writing pass.
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  // The extra byte lets vsnprintf put its terminator on the string's own. A formatting error gives
  // a negative size and an empty message.
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  Log(Level::Info, text, {}, source);
}

}  // namespace orlane::logging
