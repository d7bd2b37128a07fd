#pragma once
// Groups: named, saved selections of servers by a tag expression (database/tags.h), kept in
// `server_groups`. A group's members are computed when asked, never stored: the member counts of
// every group come from one statement over the tags that the groups name (its cost follows the
// matching tags, not groups times servers).
//
// Every operation returns the database error unchanged; all are safe from several coroutines.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "database/pg/queryable.h"
#include "database/servers.h"
#include "database/tags.h"
#include "util/fields.h"
#include "util/result.h"

namespace orlane::database {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxGroupNameLength = 100;

struct Group {
  std::int64_t id = 0;
  std::string name;
  std::vector<Tag> all_of;
  std::vector<Tag> any_of;
  std::vector<Tag> none_of;
  std::int64_t member_count = 0;
};
constexpr auto FieldsOf(const Group* /*record*/) {
  return std::tuple{util::JsonField("id", &Group::id),          util::JsonField("name", &Group::name),
                    util::JsonField("allOf", &Group::all_of),   util::JsonField("anyOf", &Group::any_of),
                    util::JsonField("noneOf", &Group::none_of), util::JsonField("memberCount", &Group::member_count)};
}

// What an operator gives for a group: its name and expression.
struct GroupDefinition {
  std::string name;
  TagExpression expression;
};

// Checks the name (1 to 100 characters of UTF-8 without control characters: "invalid group
// name: ...") and normalizes the expression (NormalizeTagExpression).
util::Status NormalizeGroupDefinition(GroupDefinition& definition);

// "a group with this name exists": a create or rename to a name another group has.
bool IsDuplicateGroupName(const util::Error& error);

// Every group by name, each with its member count; one statement.
asio::awaitable<util::Result<std::vector<Group>>> ListGroups(pg::Queryable& db);
// One group with its member count, or nullopt.
asio::awaitable<util::Result<std::optional<Group>>> GetGroup(pg::Queryable& db, std::int64_t id);
// Stores a normalized definition; the new group's id.
asio::awaitable<util::Result<std::int64_t>> CreateGroup(pg::Queryable& db, const GroupDefinition& definition);
// Replaces name and expression; false when there is no such group.
asio::awaitable<util::Result<bool>> UpdateGroup(pg::Queryable& db, std::int64_t id, const GroupDefinition& definition);
// False when there is no such group.
asio::awaitable<util::Result<bool>> DeleteGroup(pg::Queryable& db, std::int64_t id);

}  // namespace orlane::database
