#include "api/ui/logs.h"

#include "api/common/answer.h"
#include "api/common/query.h"
#include "database/log.h"
#include "database/pg/pool.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

using common::GetServerCtx;
using common::Services;

namespace {

// Used when the request gives no limit; with no start either, the query asks for 100 entries from
// 0.
constexpr std::int64_t kDefaultLogLimit = 100;

}  // namespace

// Puts the keyword unchanged between two percent signs: "disk" becomes "%disk%", with 4 + 2
// characters reserved up front, and an empty keyword becomes "%%".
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
    co_await common::SendJsonOrFailure(w, entries, "Failed to fetch logs");
  };
}

http::Handler clearLog(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto cleared = co_await database::ClearLogs(*services.pool, GetServerCtx(req).MachineId);
    co_await common::SendNoContentOrFailure(w, cleared, "Failed to clear logs");
  };
}

}  // namespace orlane::api::ui
