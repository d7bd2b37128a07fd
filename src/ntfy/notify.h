#pragma once
// Messages to the operators' ntfy topic. The settings are read on every call: NTFY_SERVER (the
// URL posted to), NTFY_TOPIC, NTFY_USER and NTFY_PASSWORD (HTTP Basic authentication, always sent).

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "http/client.h"

namespace orlane::ntfy {

namespace asio = boost::asio;

// The highest ntfy priority, used for fatal-error notifications.
inline constexpr int kMaxPriority = 5;

// The body of a publish request in ntfy's JSON format: "topic" always, then "message" and
// "title" when not empty, "priority" when greater than 0, in this order.
std::string PublishJson(std::string_view topic, std::string_view title, std::string_view message, int priority);

// Posts one message. Does nothing, and logs nothing, while NTFY_SERVER is unset or empty.
// Never fails the caller: a NTFY_SERVER that does not parse is logged at
// warning as "Failed to create publisher"; a transport failure or a status outside 200-299 as
// "Failed to send notification" (both with attribute `error`). No retry.
asio::awaitable<void> SendMessage(http::HttpClient& client, std::string title, std::string message, int priority);

// SendMessage with the highest priority; does nothing when ENV is exactly "dev".
asio::awaitable<void> SendFatalErrorNotification(http::HttpClient& client, std::string title, std::string message);

}  // namespace orlane::ntfy
