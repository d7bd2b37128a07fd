#include "api/ui/tags.h"

#include <string_view>

#include "api/common/answer.h"
#include "database/pg/pool.h"
#include "http/url_codec.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

using common::GetServerCtx;
using common::SendError;
using common::Services;

namespace {

// Most tag parameters of one filter.
constexpr std::size_t kMaxFilterTags = database::kMaxTagsPerExpressionList;

// The tag parameters of a query string ("tag=env%3Dprod&tag=role%3Dweb"), or the reason it is
// refused. Other parameters are left alone.
util::Result<std::vector<database::Tag>> TagFilter(std::string_view query) {
  std::vector<database::Tag> tags;
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view part = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (!part.starts_with("tag=")) continue;
    auto decoded = http::PercentDecode(part.substr(4), true);
    if (!decoded) return util::Error("malformed escape");
    const std::size_t equals = decoded->find('=');
    if (equals == std::string::npos) return util::Error("expected tag=<key>=<value>");
    database::Tag tag{decoded->substr(0, equals), decoded->substr(equals + 1)};
    if (auto ok = database::ValidateTagKey(tag.Key); !ok) return ok.error();
    if (auto ok = database::ValidateTagValue(tag.Key, tag.Value); !ok) return ok.error();
    if (tags.size() == kMaxFilterTags) return util::Error("at most 16 tags");
    tags.push_back(std::move(tag));
  }
  return tags;
}

// Sends the change's refusal: 400 with the reason for what the request caused, else 500.
asio::awaitable<void> SendChangeFailure(http::ResponseWriter& w, const util::Error& error) {
  if (database::IsUnknownServers(error) || database::IsTooManyTags(error)) {
    co_await SendError(w, 400, "Invalid tag change: " + error.Message());
    co_return;
  }
  co_await SendError(w, 500, "Failed to change tags", error);
}

}  // namespace

std::string SummaryOfTagChange(const http::Request& req) {
  auto change = util::ParseJson<database::TagChange>(req.Body());
  if (!change) return {};
  return "set " + std::to_string(change->set.size()) + ", remove " + std::to_string(change->remove.size());
}

std::string SummaryOfBulkTagChange(const http::Request& req) {
  auto change = util::ParseJson<BulkTagChange>(req.Body());
  if (!change) return {};
  return "servers " + std::to_string(change->machine_ids.size()) + ", set " + std::to_string(change->set.size()) +
         ", remove " + std::to_string(change->remove.size());
}

http::Handler GetServerTagsOf(Services services) {
  return common::ServerReadHandler(
      std::move(services),
      [](database::pg::Pool& pool, const database::Server& server) {
        return database::GetServerTags(pool, server.MachineId);
      },
      "Failed to fetch tags");
}

http::Handler ChangeServerTags(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto change = co_await common::DecodeBody<database::TagChange>(req, w, "Invalid tag change");
    if (!change) co_return;
    if (auto ok = database::ValidateTagChange(*change); !ok) {
      co_await SendError(w, 400, "Invalid tag change: " + ok.error().Message());
      co_return;
    }
    const std::vector<std::string> ids{GetServerCtx(req).MachineId};
    if (auto changed = co_await database::ChangeTags(*services.pool, ids, *change); !changed) {
      co_await SendChangeFailure(w, changed.error());
      co_return;
    }
    auto tags = co_await database::GetServerTags(*services.pool, ids.front());
    co_await common::SendJsonOrFailure(w, tags, "Failed to fetch tags");
  };
}

http::Handler GetFleetTagsOf(Services services) {
  return [services](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto tags = co_await database::GetFleetTags(*services.pool);
    co_await common::SendJsonOrFailure(w, tags, "Failed to fetch tags");
  };
}

http::Handler ChangeFleetTags(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto bulk = co_await common::DecodeBody<BulkTagChange>(req, w, "Invalid tag change");
    if (!bulk) co_return;
    if (bulk->machine_ids.empty() || bulk->machine_ids.size() > kMaxBulkServers) {
      co_await SendError(w, 400, "Invalid tag change: 1 to 10000 machine ids");
      co_return;
    }
    const database::TagChange change{std::move(bulk->set), std::move(bulk->remove)};
    if (auto ok = database::ValidateTagChange(change); !ok) {
      co_await SendError(w, 400, "Invalid tag change: " + ok.error().Message());
      co_return;
    }
    if (auto changed = co_await database::ChangeTags(*services.pool, bulk->machine_ids, change); !changed) {
      co_await SendChangeFailure(w, changed.error());
      co_return;
    }
    w.WriteHeader(204);
  };
}

util::Result<std::optional<database::TagExpression>> ServerListTagFilter(const http::Request& req) {
  if (!req.HasQuery("tag")) return std::optional<database::TagExpression>();
  auto tags = TagFilter(req.RawQuery());
  if (!tags) return util::Error("Invalid tag filter: " + tags.error().Message());
  database::TagExpression expression{.all_of = std::move(*tags), .any_of = {}, .none_of = {}};
  if (auto ok = database::NormalizeTagExpression(expression); !ok) {
    return util::Error("Invalid tag filter: " + ok.error().Message());
  }
  return std::optional<database::TagExpression>(std::move(expression));
}

}  // namespace orlane::api::ui
