/*
 * Points the process-wide log handler at a mutex-guarded vector; the handler refers to this
 * object, so the destructor must replace it.
 */
#include "log_capture.h"

#include "logging/handler.h"

namespace orlane::test {

LogCapture::LogCapture(logging::Level level) {
  logging::SetDefaultHandler(std::make_shared<logging::TextHandler>(level, [this](std::string_view line) {
    std::lock_guard lock(mutex_);
    // Drops the final character, the line feed.
    lines_.emplace_back(line.substr(0, line.size() - 1));
  }));
}

LogCapture::~LogCapture() { logging::SetDefaultHandler(std::make_shared<logging::TextHandler>(logging::Level::Info)); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::LinesContaining(const std::string& text) const {
  std::vector<std::string> found;
  // Lines() returns a copy, so the search holds no lock.
  for (const std::string& line : Lines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

}  // namespace orlane::test
