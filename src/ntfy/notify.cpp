/*
 * Posts short messages to an ntfy server as JSON and turns delivery problems into log warnings, so
 * callers carry on regardless. SendFatalErrorNotification filters out development runs and passes
 * the rest to SendMessage, which reads the settings afresh, builds the body with PublishJson and
 * awaits a single request.
 */
#include "ntfy/notify.h"

#include <boost/url/parse.hpp>

#include "logging/log.h"
#include "util/base64.h"
#include "util/env.h"
#include "util/json.h"

namespace orlane::ntfy {

std::string PublishJson(std::string_view topic, std::string_view title, std::string_view message, int priority) {
  util::JsonWriter w;
  w.BeginObject();
  w.Field("topic", topic);
  // Empty texts and a priority of 0 or less are left out of the object rather than sent as empty
  // values.
  if (!message.empty()) w.Field("message", message);
  if (!title.empty()) w.Field("title", title);
  if (priority > 0) w.Field("priority", priority);
  w.EndObject();
  return w.Take();
}

asio::awaitable<void> SendMessage(http::HttpClient& client, std::string title, std::string message, int priority) {
  const std::string server = util::GetEnv("NTFY_SERVER");
  // An operator who set no ntfy server does without these messages.
  if (server.empty()) co_return;
  // Parsing serves only as a check made before any request; the request itself uses the original
  // text.
  if (auto parsed = boost::urls::parse_uri_reference(server); !parsed) {
    logging::Warn("Failed to create publisher", {{"error", "parse \"" + server + "\": " + parsed.error().message()}});
    co_return;
  }
  // Basic authentication joins user and password with a colon before encoding. With both unset the
  // text is just ":", and the header is still sent.
  const std::string credentials = util::GetEnv("NTFY_USER") + ":" + util::GetEnv("NTFY_PASSWORD");
  http::ClientRequest request{
      .method = "POST",
      .url = server,
      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Basic " + util::Base64Encode(credentials)}},
      .body = PublishJson(util::GetEnv("NTFY_TOPIC"), title, message, priority),
  };
  util::Result<http::ClientResponse> response = co_await client.Send(std::move(request));
  if (!response) {
    // A transport error has no status to look at, so it is handled first. Any 2xx status counts as
    // delivered, although the text below speaks of non-200.
    logging::Warn("Failed to send notification", {{"error", response.error()}});
  } else if (response->status < 200 || response->status > 299) {
    logging::Warn("Failed to send notification",
                  {{"error", "non-200 http response code from server: " + std::to_string(response->status)}});
  }
}

asio::awaitable<void> SendFatalErrorNotification(http::HttpClient& client, std::string title, std::string message) {
  if (util::IsDevMode()) co_return;
  co_await SendMessage(client, std::move(title), std::move(message), kMaxPriority);
}

}  // namespace orlane::ntfy
