/*
 * Turns events into the text/event-stream wire form and sends them through a ResponseWriter. A
 * handler sets the stream's header fields first, then sends its events one by one, each flushed as
 * soon as it is written.
 */
#include "http/sse.h"

namespace orlane::http {

namespace {

constexpr std::string_view kLineBreaks = "\r\n";

void AppendField(std::string& text, std::string_view name, std::string_view value) {
  text += name;
  text += ": ";
  text += value;
  text += '\n';
}

}  // namespace

void SetEventStreamHeaders(ResponseWriter& w) {
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("Connection", "keep-alive");
  w.CountAsEventStream();
}

std::optional<std::string> FormatEvent(std::string_view data, std::string_view event, std::string_view id) {
  // The explicit length 3 keeps the NUL in the set refused for `id`; a view made from the plain
  // literal would end before it.
  if (event.find_first_of(kLineBreaks) != std::string_view::npos ||
      id.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string text;
  text.reserve(data.size() + event.size() + id.size() + 24);
  if (!event.empty()) AppendField(text, "event", event);
  if (!id.empty()) AppendField(text, "id", id);
  // Runs at least once, so empty data still gives one empty data field. "a\r\nb" gives two fields,
  // and "a\n" gives "a" and an empty one.
  for (size_t pos = 0;;) {
    size_t end = data.find_first_of(kLineBreaks, pos);
    AppendField(text, "data", data.substr(pos, end - pos));
    if (end == std::string_view::npos) break;
    bool crlf = data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n';
    pos = end + (crlf ? 2 : 1);
  }
  text += '\n';
  return text;
}

boost::asio::awaitable<bool> SendEvent(ResponseWriter& w, std::string_view data, std::string_view event,
                                       std::string_view id) {
  auto text = FormatEvent(data, event, id);
  if (!text) co_return false;
  co_await w.Write(*text);
  co_return co_await w.Flush();
}

}  // namespace orlane::http
