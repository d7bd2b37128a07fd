#include "api/ui/packages.h"

#include "api/common/query.h"
#include "database/packages.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

using common::GetServerCtx;
using common::SendError;
using common::Services;

namespace {

constexpr std::int64_t kDefaultAvailableLimit = 50;

}  // namespace

http::Handler getInstalledPackages(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto packages = co_await database::GetInstalledPackages(*services.pool, GetServerCtx(req));
    if (!packages) {
      co_await SendError(w, 500, "Failed to fetch packages", packages.error());
      co_return;
    }
    co_await common::SendJson(w, *packages);
  };
}

http::Handler getAvailablePackages(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    const std::string keyword = req.Query("keyword");
    const std::int64_t limit = common::IntQuery(req, "limit", kDefaultAvailableLimit);
    auto packages = co_await database::GetAvailablePackages(*services.pool, GetServerCtx(req), keyword, limit);
    if (!packages) {
      co_await SendError(w, 500, "Failed to fetch packages", packages.error());
      co_return;
    }
    co_await common::SendJson(w, *packages);
  };
}

}  // namespace orlane::api::ui
