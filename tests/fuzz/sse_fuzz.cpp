// The SSE writer's input: an event name, an id and data as the input gives them, formatted by
// FormatEvent.
//
// Besides not crashing: a name or id with a line break (an id with a NUL byte) is refused; any
// other event is well framed, and an event-stream reader gets back exactly the name, the id and
// the data with its line breaks (CR, LF, CR LF) turned into LF; no data line can start a field of
// its own.

#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "http/sse.h"

namespace {

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The data as a reader sees it: every CR LF, CR or LF one LF.
std::string NormalisedLineBreaks(std::string_view data) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r') {
      out += '\n';
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
    } else {
      out += data[i];
    }
  }
  return out;
}

struct ParsedEvent {
  std::string event;
  std::string id;
  std::string data;
  int data_lines = 0;
};

// Reads one event the way an event-stream reader does: lines end at LF (there is no CR in a
// formatted event), "name: value" fields, an empty line ends the event and must be the last.
ParsedEvent Parse(std::string_view text) {
  FUZZ_CHECK(text.ends_with("\n\n") && text.find('\r') == std::string_view::npos);
  ParsedEvent parsed;
  std::string_view lines = text.substr(0, text.size() - 1);
  while (!lines.empty()) {
    std::size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end + 1);
    std::size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos);
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 2);
    if (name == "data") {
      if (parsed.data_lines++ > 0) parsed.data += '\n';
      parsed.data += value;
    } else {
      FUZZ_CHECK(parsed.data_lines == 0);
      FUZZ_CHECK((name == "event" && parsed.event.empty() && parsed.id.empty()) || (name == "id" && parsed.id.empty()));
      (name == "event" ? parsed.event : parsed.id) = value;
    }
  }
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::string_view event = input.Piece();
  const std::string_view id = input.Piece();
  const std::string_view payload = input.Rest();

  std::optional<std::string> text = orlane::http::FormatEvent(payload, event, id);
  const bool refused = HasLineBreak(event) || HasLineBreak(id) || id.find('\0') != std::string_view::npos;
  FUZZ_CHECK(text.has_value() != refused);
  if (!text) return 0;

  ParsedEvent parsed = Parse(*text);
  FUZZ_CHECK(parsed.event == event && parsed.id == id);
  FUZZ_CHECK(parsed.data == NormalisedLineBreaks(payload));
  return 0;
}
