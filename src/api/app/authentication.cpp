#include "api/app/authentication.h"

#include "api/common/caller.h"
#include "database/pavilo.h"
#include "database/pg/pool.h"

namespace orlane::api::app {

namespace asio = boost::asio;

using common::SendError;

http::Step paviloAuthentication(std::shared_ptr<database::pg::Pool> pool) {
  return [pool = std::move(pool)](http::Handler next) -> http::Handler {
    return [pool, next = std::move(next)](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
      std::string_view token = req.Header("Authorization");
      if (token.starts_with("Bearer ")) token.remove_prefix(7);
      std::optional<database::PairedApp> app;
      if (database::IsLookableAppToken(token)) app = co_await database::FindPairedApp(*pool, std::string(token));
      if (!app) {
        w.WriteHeader(401);
        co_return;
      }
      req.SetValue(common::kPairedAppKey, std::make_shared<database::PairedApp>(std::move(*app)));
      co_await next(req, w);
    };
  };
}

util::Status CheckActivation(const activate& a) {
  // A short app token could be guessed; the one sent as a bearer token must fit a header line.
  if (!database::IsWellFormedAppToken(a.token)) {
    return util::Error("token must be " + std::to_string(database::kMinAppTokenLength) + " to " +
                       std::to_string(database::kMaxAppTokenLength) + " visible ASCII characters without spaces");
  }
  // The device name is shown to the operator and travels in a database notification.
  if (a.deviceName.size() > kMaxDeviceNameBytes) {
    return util::Error("deviceName must not be longer than " + std::to_string(kMaxDeviceNameBytes) + " bytes");
  }
  for (unsigned char c : a.deviceName) {
    if (c < 0x20 || c == 0x7f) return util::Error("deviceName must not contain control characters");
  }
  return {};
}

http::Handler activatePaviloToken(common::Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto body = util::ParseJson<activate>(req.Body());
    if (body) {
      if (util::Status usable = CheckActivation(*body); !usable) body = usable.error();
    }
    if (!body) {
      co_await SendError(w, 400, "Failed to decode request body", body.error());
      co_return;
    }
    std::string pairing_token = req.Query("token");
    // Only a token that was handed out for a pairing, is not paired yet and has not expired can
    // be activated.
    bool pending = !pairing_token.empty();
    if (pending) pending = co_await database::CheckPendingPaviloToken(*services.pool, pairing_token);
    if (!pending) {
      co_await SendError(w, 400, "Invalid authentication token", util::Error("authentication token invalid"));
      co_return;
    }
    // The pairing token was shown in the QR code: whoever saw it must not hold the app's credential.
    if (body->token == pairing_token) {
      co_await SendError(w, 400, "Invalid authentication token",
                         util::Error("the app token must differ from the pairing token"));
      co_return;
    }
    auto paired = co_await database::UpdatePaviloToken(*services.pool, pairing_token, body->token, body->deviceName);
    if (!paired) {
      co_await SendError(w, 400, "Invalid authentication token", paired.error());
      co_return;
    }
    w.WriteHeader(204);
  };
}

}  // namespace orlane::api::app
