#pragma once
// Tags: key=value labels on servers (env=prod, role=web), one value per key and server, kept in
// `server_tags` (removed with their server). A tag expression selects servers by their tags:
// every tag of `allOf` must be set, at least one of `anyOf` (when it lists any), none of
// `noneOf`. Expressions reach SQL as one JSON parameter each, never as statement text.
//
// Every operation returns the database error unchanged; all are safe from several coroutines.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "database/pg/pool.h"
#include "database/pg/queryable.h"
#include "database/servers.h"
#include "util/fields.h"
#include "util/json.h"
#include "util/result.h"

namespace orlane::database {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxTagKeyLength = 63;
inline constexpr std::size_t kMaxTagValueLength = 255;  // characters (UTF-8 code points)
inline constexpr std::size_t kMaxTagsPerServer = 32;
inline constexpr std::size_t kMaxTagsPerExpressionList = 16;

struct Tag {
  std::string Key;
  std::string Value;
  friend bool operator==(const Tag&, const Tag&) = default;
  friend auto operator<=>(const Tag&, const Tag&) = default;
};
constexpr auto FieldsOf(const Tag* /*record*/) {
  return std::tuple{util::Field("key", "key", &Tag::Key), util::Field("value", "value", &Tag::Value)};
}

// Refusals name the offending text: "invalid tag key \"<key>\": ..." and
// "invalid tag value for \"<key>\": ...". A key is 1 to 63 characters of [A-Za-z0-9._-]; a value
// is 1 to 255 characters of well-formed UTF-8 without control characters (C0, DEL, C1).
util::Status ValidateTagKey(std::string_view key);
util::Status ValidateTagValue(std::string_view key, std::string_view value);

// The three lists of a tag expression. An expression with all three empty selects every server.
struct TagExpression {
  std::vector<Tag> all_of;
  std::vector<Tag> any_of;
  std::vector<Tag> none_of;
};
constexpr auto FieldsOf(const TagExpression* /*record*/) {
  return std::tuple{util::JsonField("allOf", &TagExpression::all_of), util::JsonField("anyOf", &TagExpression::any_of),
                    util::JsonField("noneOf", &TagExpression::none_of)};
}

// Checks every tag and at most kMaxTagsPerExpressionList per list; sorts each list and drops
// repeated tags (so that "all of" can count matches).
util::Status NormalizeTagExpression(TagExpression& expression);

// The SQL condition "the server whose id is the expression `server_id` matches", over the JSON
// arrays of tags named by the SQL expressions all_of, any_of and none_of (jsonb values such as
// "$2::jsonb" or a column). Built from those names only, never from tag text. "All of" lists
// must be free of repeated tags (NormalizeTagExpression).
std::string TagExpressionCondition(std::string_view server_id, std::string_view all_of, std::string_view any_of,
                                   std::string_view none_of);

// The JSON array of tags as it goes to SQL.
std::string TagsParam(const std::vector<Tag>& tags);

// ---- reads ----

// The tags of one server, by key.
asio::awaitable<util::Result<std::vector<Tag>>> GetServerTags(pg::Queryable& db, const std::string& machine_id);

// Every server's tags: machine id -> (key -> value); servers without tags are left out.
using FleetTags = std::map<std::string, std::map<std::string, std::string>>;
asio::awaitable<util::Result<FleetTags>> GetFleetTags(pg::Queryable& db);

// The servers matching the expression (normalized), by host name, as QueryAllServers lists them:
// with_stats true takes only those with packages, each with PackageStats.
asio::awaitable<util::Result<ServerList>> QueryServersMatching(pg::Queryable& db, const TagExpression& expression,
                                                               bool with_stats = false);

// The machine ids of the servers matching the expression, by host name.
asio::awaitable<util::Result<std::vector<std::string>>> MachineIdsMatching(pg::Queryable& db,
                                                                           const TagExpression& expression);

// ---- writes ----

// A change of tags: set (added or replaced) and remove (by key). A key in both is refused.
struct TagChange {
  std::vector<Tag> set;
  std::vector<std::string> remove;
};
constexpr auto FieldsOf(const TagChange* /*record*/) {
  return std::tuple{util::JsonField("set", &TagChange::set), util::JsonField("remove", &TagChange::remove)};
}
// Checks the tags and keys (ValidateTagKey, ValidateTagValue), at most kMaxTagsPerServer of
// each, no key twice, no key both set and removed ("tag \"<key>\" is both set and removed").
util::Status ValidateTagChange(const TagChange& change);

// The errors of ChangeTags that the request caused: "unknown servers: <ids>" and
// "server <id> would have more than 32 tags".
bool IsUnknownServers(const util::Error& error);
bool IsTooManyTags(const util::Error& error);

// Applies a validated change to every server named, in one transaction: all or nothing. Fails
// with "unknown servers: <first ids>" when some machine id names no server, with the
// too-many-tags error when a server would end with more than kMaxTagsPerServer tags.
asio::awaitable<util::Status> ChangeTags(pg::Pool& pool, const std::vector<std::string>& machine_ids,
                                         const TagChange& change);

}  // namespace orlane::database
