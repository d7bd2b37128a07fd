#pragma once
// Server-Sent Events over a ResponseWriter.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "http/response.h"

namespace orlane::http {

// Sets the event-stream header fields on `w`: "Content-Type: text/event-stream",
// "Cache-Control: no-store" (a stream can carry a credential, the pairing token for one),
// "Connection: keep-alive". Nothing is sent yet. The answer counts among the open event streams
// until its handler returns.
void SetEventStreamHeaders(ResponseWriter& w);

// The wire form of one event: "event: <event>\n" when `event` is not empty, "id: <id>\n" when
// `id` is not empty, then one "data: <line>\n" for each line of `data` (a line ends at CR, LF
// or CR LF alike, so data can never start a field of its own), then an empty line. Nothing
// when `event` or `id` holds a CR or LF (or `id` a NUL byte): such a name would inject fields.
std::optional<std::string> FormatEvent(std::string_view data, std::string_view event = {}, std::string_view id = {});

// Writes the event (see FormatEvent) and flushes it. Returns false when the client is gone,
// and, without sending anything, when the event name or id is refused.
boost::asio::awaitable<bool> SendEvent(ResponseWriter& w, std::string_view data, std::string_view event = {},
                                       std::string_view id = {});

}  // namespace orlane::http
