/*
 * Wraps a handler so that the bearer token check runs first: a refusal is answered on the spot,
 * and the wrapped handler runs only for an accepted token.
 */
#include "auth/middleware.h"

#include "auth/token_check.h"
#include "http/response.h"

namespace orlane::auth {

http::Step RequireBearerToken(std::shared_ptr<TokenIntrospector> introspector) {
  // Each wrapped handler holds its own share of the introspector, which keeps it alive while
  // requests run.
  return [introspector = std::move(introspector)](http::Handler next) -> http::Handler {
    return
        [introspector, next = std::move(next)](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
          auto verdict = co_await CheckBearerToken(*introspector, req.Header("Authorization"));
          if (auto* refusal = std::get_if<Refusal>(&verdict)) {
            co_await http::SendText(w, refusal->status, refusal->text);
            co_return;
          }
          req.SetValue(kIntrospectionKey, std::make_shared<Introspection>(std::get<Introspection>(std::move(verdict))));
          co_await next(req, w);
        };
  };
}

}  // namespace orlane::auth
