#include "http/sse.h"

#include <string>

namespace orlane::http {

void SetEventStreamHeaders(ResponseWriter& w) {
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Connection", "keep-alive");
}

boost::asio::awaitable<bool> SendEvent(ResponseWriter& w, std::string_view data, std::string_view event) {
  std::string text;
  text.reserve(data.size() + event.size() + 16);
  if (!event.empty()) {
    text += "event: ";
    text += event;
    text += '\n';
  }
  size_t pos = 0;
  do {
    size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) end = data.size();
    text += "data: ";
    text += data.substr(pos, end - pos);
    text += '\n';
    pos = end + 1;
  } while (pos <= data.size());
  text += '\n';
  co_await w.Write(text);
  co_return co_await w.Flush();
}

}  // namespace orlane::http
