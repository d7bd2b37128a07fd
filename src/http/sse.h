#pragma once
// Server-Sent Events over a ResponseWriter.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/response.h"

namespace orlane::http {

// Sets the event-stream header fields on `w`: "Content-Type: text/event-stream",
// "Cache-Control: no-cache", "Connection: keep-alive". Nothing is sent yet.
void SetEventStreamHeaders(ResponseWriter& w);

// Writes one event and flushes it: "event: <event>\n" when `event` is not empty, then one
// "data: <line>\n" for each line of `data`, then an empty line. Returns false when the client is
// gone.
boost::asio::awaitable<bool> SendEvent(ResponseWriter& w, std::string_view data,
                                       std::string_view event = {});

}  // namespace orlane::http
