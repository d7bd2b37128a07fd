#include "api/ui/pavilo.h"

#include "database/pavilo.h"
#include "database/pg/notification_hub.h"
#include "database/pg/pool.h"
#include "http/sse.h"
#include "logging/log.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

namespace {

// A failure before the stream started: logged, and answered with the error body.
asio::awaitable<void> Refuse(http::ResponseWriter& w, const char* message, const util::Error& error) {
  logging::Error(message, {{"error", error}});
  w.Headers().Set("Content-Type", "application/json");
  co_await common::SendError(w, 500, message, error);
}

}  // namespace

http::Handler generateAuthenticationUrl(common::Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto token = co_await database::CreatePaviloToken(*services.pool);
    if (!token) {
      co_await Refuse(w, "Failed to create authentication url", token.error());
      co_return;
    }
    std::string address = "https://" + std::string(req.Header("Host")) + "/api/pavilo/login?token=" + *token;

    // Subscribed before the address is shown, so that no activation can be missed.
    auto subscription = co_await services.notifications->Subscribe(database::PairingChannel(*token));
    if (!subscription) {
      co_await Refuse(w, "Failed to listen orlane_pavilo_registration", subscription.error());
      co_return;
    }
    http::SetEventStreamHeaders(w);
    if (!co_await http::SendEvent(w, address)) {
      logging::Error("Failed to send authentication url", {{"error", "client is gone"}});
      co_return;
    }
    // The server cancels this wait when the browser goes away.
    auto paired = co_await subscription->Wait();
    if (!paired) {
      if (!req.ClientGone()) logging::Error("Failed to wait for orlane_pavilo_registration", {{"error", paired.error()}});
      co_return;
    }
    if (!co_await http::SendEvent(w, paired->payload)) {
      logging::Error("Failed to send authentication url", {{"error", "client is gone"}});
    }
  };
}

}  // namespace orlane::api::ui
