/*
 * Builds the two steps that let an agent through, both resting on PresentsSecret for the
 * comparison. They either answer 401 without calling the next handler or pass the request on. The
 * token check also leaves the server record it loaded, so handlers behind it need no second
 * lookup.
 */
#include "api/quillet/authentication.h"

#include "database/pg/pool.h"
#include "database/servers.h"
#include "util/constant_time.h"
#include "util/env.h"

namespace orlane::api::quillet {

namespace asio = boost::asio;

namespace {

bool PresentsSecret(const http::Request& req, const std::string& secret) {
  // The empty test comes first, as otherwise a bare "Bearer " header would match an unset secret.
  return !secret.empty() && util::ConstantTimeEquals(req.Header("Authorization"), "Bearer " + secret);
}

}  // namespace

http::Step authenticationWithRegistrationKey() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
      if (!PresentsSecret(req, util::GetEnv("REGISTRATION_KEY"))) {
        w.WriteHeader(401);
        co_return;
      }
      co_await next(req, w);
    };
  };
}

http::Step authenticationWithCommunicationToken(std::shared_ptr<database::pg::Pool> pool) {
  return [pool = std::move(pool)](http::Handler next) -> http::Handler {
    return [pool, next = std::move(next)](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
      std::string machine_id(req.PathVar("machineId"));
      // Starts as a successful lookup that found nothing, so an empty machine id skips the
      // database and is refused below like an unknown one.
      util::Result<std::optional<database::Server>> server = std::optional<database::Server>();
      if (!machine_id.empty()) server = co_await database::GetServer(*pool, machine_id);
      if (!server || !server->has_value() || !PresentsSecret(req, (*server)->CommunicationToken)) {
        w.WriteHeader(401);
        co_return;
      }
      req.SetValue(serverKey, std::make_shared<database::Server>(std::move(**server)));
      co_await next(req, w);
    };
  };
}

}  // namespace orlane::api::quillet
