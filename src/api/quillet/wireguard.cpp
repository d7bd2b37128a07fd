/*
 * Hands the relay service's client configuration to the agent as unparsed text. The server record
 * must already be in the request under serverKey, since the handler dereferences it without a
 * check.
 */
#include "api/quillet/wireguard.h"

#include "api/quillet/authentication.h"
#include "relay/api.h"

namespace orlane::api::quillet {

namespace asio = boost::asio;

http::Handler getWireguardConfig(common::Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    const database::Server& server = *req.Value<database::Server>(serverKey);
    auto configuration = co_await relay::GetRelayClientConfig(*services.client, server);
    if (!configuration) {
      w.WriteHeader(404);
      co_return;
    }
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    co_await w.Send(200, *configuration);
  };
}

}  // namespace orlane::api::quillet
