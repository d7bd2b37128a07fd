#include "api/ui/groups.h"

#include <charconv>
#include <optional>

#include "api/common/answer.h"
#include "database/groups.h"
#include "database/pg/pool.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

using common::SendError;
using common::Services;

namespace {

constexpr std::size_t kListBytesPerServer = 384;

std::optional<std::int64_t> GroupId(const http::Request& req) {
  const std::string_view text = req.PathVar("groupId");
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

// The body as a normalized definition, or nothing after answering 400.
asio::awaitable<std::optional<database::GroupDefinition>> DecodeDefinition(const http::Request& req,
                                                                           http::ResponseWriter& w) {
  auto body = util::ParseJson<GroupBody>(req.Body());
  if (!body) {
    co_await SendError(w, 400, "Invalid group: " + body.error().Message());
    co_return std::nullopt;
  }
  database::GroupDefinition definition{std::move(body->name),
                                       {std::move(body->all_of), std::move(body->any_of), std::move(body->none_of)}};
  if (auto ok = database::NormalizeGroupDefinition(definition); !ok) {
    co_await SendError(w, 400, "Invalid group: " + ok.error().Message());
    co_return std::nullopt;
  }
  co_return definition;
}

asio::awaitable<void> SendGroupNotFound(http::ResponseWriter& w) { co_await SendError(w, 404, "Group not found"); }

// Answers with the group as stored now (status 200 or 201).
asio::awaitable<void> SendGroup(http::ResponseWriter& w, database::pg::Pool& pool, std::int64_t id, int status) {
  auto group = co_await database::GetGroup(pool, id);
  if (!group) {
    co_await SendError(w, 500, "Failed to fetch group", group.error());
  } else if (!*group) {
    co_await SendGroupNotFound(w);
  } else {
    co_await w.Send(status, util::ToJson(**group));
  }
}

asio::awaitable<void> SendWriteFailure(http::ResponseWriter& w, const util::Error& error) {
  if (database::IsDuplicateGroupName(error)) {
    co_await SendError(w, 409, "Invalid group: " + error.Message());
  } else {
    co_await SendError(w, 500, "Failed to save group", error);
  }
}

}  // namespace

std::string SummaryOfGroup(const http::Request& req) {
  auto body = util::ParseJson<GroupBody>(req.Body());
  if (!body) return {};
  return "name \"" + body->name + "\", all of " + std::to_string(body->all_of.size()) + ", any of " +
         std::to_string(body->any_of.size()) + ", none of " + std::to_string(body->none_of.size());
}

std::string SummaryOfGroupDeletion(const http::Request& req) { return "group " + std::string(req.PathVar("groupId")); }

http::Handler GetGroups(Services services) {
  return [services](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto groups = co_await database::ListGroups(*services.pool);
    co_await common::SendJsonOrFailure(w, groups, "Failed to fetch groups");
  };
}

http::Handler CreateGroupOf(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto definition = co_await DecodeDefinition(req, w);
    if (!definition) co_return;
    auto id = co_await database::CreateGroup(*services.pool, *definition);
    if (!id) {
      co_await SendWriteFailure(w, id.error());
      co_return;
    }
    co_await SendGroup(w, *services.pool, *id, 201);
  };
}

http::Handler GetGroupOf(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto id = GroupId(req);
    if (!id) {
      co_await SendGroupNotFound(w);
      co_return;
    }
    co_await SendGroup(w, *services.pool, *id, 200);
  };
}

http::Handler UpdateGroupOf(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto id = GroupId(req);
    if (!id) {
      co_await SendGroupNotFound(w);
      co_return;
    }
    auto definition = co_await DecodeDefinition(req, w);
    if (!definition) co_return;
    auto updated = co_await database::UpdateGroup(*services.pool, *id, *definition);
    if (!updated) {
      co_await SendWriteFailure(w, updated.error());
      co_return;
    }
    if (!*updated) {
      co_await SendGroupNotFound(w);
      co_return;
    }
    co_await SendGroup(w, *services.pool, *id, 200);
  };
}

http::Handler DeleteGroupOf(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto id = GroupId(req);
    if (!id) {
      co_await SendGroupNotFound(w);
      co_return;
    }
    auto deleted = co_await database::DeleteGroup(*services.pool, *id);
    if (!deleted) {
      co_await SendError(w, 500, "Failed to delete group", deleted.error());
    } else if (!*deleted) {
      co_await SendGroupNotFound(w);
    } else {
      w.WriteHeader(204);
    }
  };
}

http::Handler GetGroupServers(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto id = GroupId(req);
    if (!id) {
      co_await SendGroupNotFound(w);
      co_return;
    }
    auto group = co_await database::GetGroup(*services.pool, *id);
    if (!group) {
      co_await SendError(w, 500, "Failed to fetch group", group.error());
      co_return;
    }
    if (!*group) {
      co_await SendGroupNotFound(w);
      co_return;
    }
    const database::TagExpression expression{(*group)->all_of, (*group)->any_of, (*group)->none_of};
    auto list = co_await database::QueryServersMatching(*services.pool, expression);
    if (!list) {
      co_await SendError(w, 500, "Failed to fetch servers", list.error());
      co_return;
    }
    util::JsonWriter json;
    json.Reserve(list->Size() * kListBytesPerServer + 2);
    json.BeginArray();
    if (auto read = list->ForEach([&json](const database::Server& server) { WriteJson(json, server); }); !read) {
      co_await SendError(w, 500, "Failed to fetch servers", read.error());
      co_return;
    }
    json.EndArray();
    std::string document = json.Take();
    document.push_back('\n');
    co_await w.Send(200, document);
  };
}

}  // namespace orlane::api::ui
