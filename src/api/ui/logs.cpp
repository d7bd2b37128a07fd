#include "api/ui/logs.h"

#include "api/common/query.h"
#include "database/log.h"
#include "database/pg/pool.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

using common::GetServerCtx;
using common::SendError;
using common::Services;

namespace {

constexpr std::int64_t kDefaultLogLimit = 100;

}  // namespace

std::string ContainsPattern(std::string_view keyword) {
  std::string pattern;
  pattern.reserve(keyword.size() + 2);
  pattern += '%';
  pattern += keyword;
  pattern += '%';
  return pattern;
}

http::Handler getLogs(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    const std::int64_t limit = common::IntQuery(req, "limit", kDefaultLogLimit);
    const std::int64_t start = common::IntQuery(req, "start", 0);
    auto entries = co_await database::GetLogs(*services.pool, GetServerCtx(req), ContainsPattern(req.Query("keyword")),
                                              start, limit);
    if (!entries) {
      co_await SendError(w, 500, "Failed to fetch logs", entries.error());
      co_return;
    }
    co_await common::SendJson(w, *entries);
  };
}

http::Handler clearLog(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    if (auto cleared = co_await database::ClearLogs(*services.pool, GetServerCtx(req).MachineId); !cleared) {
      co_await SendError(w, 500, "Failed to clear logs", cleared.error());
      co_return;
    }
    w.WriteHeader(204);
  };
}

}  // namespace orlane::api::ui
