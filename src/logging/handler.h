#pragma once
// The record handlers behind the process logger:
//  - TextHandler writes key=value lines (time, level, source, msg, then the attributes);
//  - CustomHandler, the process default after start-up, starts a fatal-error notification for
//    every error record and forwards everything to its base handler.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/log.h"

namespace orlane::logging {

// LOG_LEVEL's meaning: "debug", "warn", "error" (exactly, lower case); anything else is info.
Level ParseLevel(std::string_view name);

// One output line without its line feed:
//   time=2026-01-31T23:59:59.999+01:00 level=INFO source=/abs/file.cpp:12 msg="Serving at :8090" key=value
// Keys and values are written in double quotes, with Go-style escapes, when they are empty or
// contain a space, "=", a double quote, invalid UTF-8 or a non-printing character.
std::string FormatLine(const Record& record);

// The body of the ntfy message for an error record:
//   "Time: 2026-01-31 23:59:59\nMessage: <msg>\nSource: <function>@<file>:<line>"
// followed by " - key=value" for each attribute, in order.
std::string FatalNotificationBody(const Record& record);

class TextHandler : public Handler {
 public:
  // Receives one complete line including its line feed.
  using Writer = std::function<void(std::string_view line)>;

  // Writes records at or above min_level through `writer` (standard output when empty).
  explicit TextHandler(Level min_level, Writer writer = {});

  bool Enabled(Level level) const override;
  // Formats the record and writes it under a lock, so lines never interleave.
  void Handle(const Record& record) override;

 private:
  Level min_level_;
  Writer writer_;
  std::mutex mutex_;
};

class CustomHandler : public Handler {
 public:
  // Starts the notification for a copy of an error record; must return without waiting for it.
  using FatalNotifier = std::function<void(Record)>;

  CustomHandler(std::shared_ptr<Handler> base, FatalNotifier notify_fatal);

  bool Enabled(Level level) const override;
  // Error records (exactly error level) are notified first, then every record goes to the base.
  void Handle(const Record& record) override;

 private:
  std::shared_ptr<Handler> base_;
  FatalNotifier notify_fatal_;
};

}  // namespace orlane::logging
