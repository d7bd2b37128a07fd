#include "api/ui/authorization.h"

#include <boost/asio/awaitable.hpp>

#include "api/common/caller.h"
#include "database/pavilo.h"
#include "database/pg/pool.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

http::Step AuthorizationMiddleware(std::shared_ptr<database::pg::Pool> pool, http::Step token_check) {
  return [pool = std::move(pool), token_check = std::move(token_check)](http::Handler next) -> http::Handler {
    http::Handler checked = token_check(next);
    return [pool, next = std::move(next), checked = std::move(checked)](
               http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
      std::string_view token = req.Header("Authorization");
      if (token.starts_with("Bearer ")) token.remove_prefix(7);
      std::optional<database::PairedApp> app;
      if (database::IsLookableAppToken(token)) app = co_await database::FindPairedApp(*pool, std::string(token));
      if (app) {
        req.SetValue(common::kPairedAppKey, std::make_shared<database::PairedApp>(std::move(*app)));
        co_await next(req, w);
        co_return;
      }
      co_await checked(req, w);
    };
  };
}

}  // namespace orlane::api::ui
