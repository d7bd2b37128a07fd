#include "api/ui/pavilo.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

#include "database/pavilo.h"
#include "database/pg/notification_hub.h"
#include "database/pg/pool.h"
#include "http/sse.h"
#include "logging/log.h"
#include "util/env.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

namespace {

// A failure before the stream started: logged, and answered with the error body.
asio::awaitable<void> Refuse(http::ResponseWriter& w, const char* message, const util::Error& error) {
  logging::Error(message, {{"error", error}});
  w.Headers().Set("Content-Type", "application/json");
  co_await common::SendError(w, 500, message, error);
}

// Deletes the pairing token, unless it was paired, when the stream's handler ends in any way
// (also when it is cancelled because the browser left): on a task of its own, since a cancelled
// handler can no longer wait for anything.
class PendingTokenRemoval {
 public:
  PendingTokenRemoval(std::shared_ptr<database::pg::Pool> pool, std::string token)
      : pool_(std::move(pool)), token_(std::move(token)) {}
  ~PendingTokenRemoval() {
    asio::any_io_executor executor = pool_->Executor();
    asio::co_spawn(
        executor,
        [pool = std::move(pool_), token = std::move(token_)]() -> asio::awaitable<void> {
          if (util::Status deleted = co_await database::DeletePendingPaviloToken(*pool, token); !deleted) {
            logging::Error("Failed to remove pairing token", {{"error", deleted.error()}});
          }
        },
        asio::detached);
  }
  PendingTokenRemoval(const PendingTokenRemoval&) = delete;
  PendingTokenRemoval& operator=(const PendingTokenRemoval&) = delete;

 private:
  std::shared_ptr<database::pg::Pool> pool_;
  std::string token_;
};

}  // namespace

util::Result<std::chrono::seconds> PairingTokenLifetimeFromEnvironment() {
  return util::GetEnvSeconds("PAIRING_TOKEN_LIFETIME", std::chrono::minutes(10));
}

http::Handler generateAuthenticationUrl(common::Services services, std::chrono::seconds lifetime) {
  return [services, lifetime](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto token = co_await database::CreatePaviloToken(*services.pool, lifetime);
    if (!token) {
      co_await Refuse(w, "Failed to create authentication url", token.error());
      co_return;
    }
    PendingTokenRemoval removal(services.pool, *token);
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
    // The server cancels this wait when the browser goes away; the token's expiry ends it too.
    asio::steady_timer expiry(co_await asio::this_coro::executor, lifetime);
    std::variant<util::Result<database::pg::Notification>, std::monostate> outcome =
        co_await (subscription->Wait() || expiry.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return;
    auto& paired = std::get<0>(outcome);
    if (!paired) {
      if (!req.ClientGone())
        logging::Error("Failed to wait for orlane_pavilo_registration", {{"error", paired.error()}});
      co_return;
    }
    if (!co_await http::SendEvent(w, paired->payload)) {
      logging::Error("Failed to send authentication url", {{"error", "client is gone"}});
    }
  };
}

}  // namespace orlane::api::ui
