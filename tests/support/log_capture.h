#pragma once
// Captures the process log for a test: installs a text handler that keeps every line (at or
// above `level`) in memory, and reinstates a standard-output handler when destroyed.

#include <mutex>
#include <string>
#include <vector>

#include "logging/log.h"

namespace orlane::test {

class LogCapture {
 public:
  explicit LogCapture(logging::Level level = logging::Level::Debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far, without line feeds.
  std::vector<std::string> Lines() const;
  // The lines that contain `text`.
  std::vector<std::string> LinesContaining(const std::string& text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace orlane::test
