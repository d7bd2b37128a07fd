/*
 * Stores named groups of servers, each defined by three lists of tags, and works out on every read
 * how many servers match. Membership itself is never stored: one query compares the lists with the
 * servers' current tags, so a count follows tag changes without any update here. Reads go through
 * that query and ReadGroup; writes pass the lists as JSON and report a missing group through the
 * row count. NormalizeGroupDefinition is not called by the writes, so a caller runs it before
 * CreateGroup or UpdateGroup.
 */
#include "database/groups.h"

#include "database/rows.h"

namespace orlane::database {

namespace {

// The groups named by `where` (a condition on g), each with its member count, from one pass over
// the tags their expressions name: every (group, server) pair with a matching tag is counted by
// list, so the cost follows the matching tags, not groups times servers. A group with neither
// "all of" nor "any of" tags matches every server but those with one of its "none of" tags.
std::string SelectGroups(std::string_view where) {
  // Unfolds one JSON list into a row per tag. The function in the from clause refers to g, so each
  // group is joined only to its own tags, and an empty list yields no rows.
  auto list = [](std::string_view column) {
    return " from g, jsonb_to_recordset(g." + std::string(column) + ") e(key text, value text)";
  };
  // A server matches when its hits in "all of" equal that list's length, which relies on a server
  // holding the same tag only once. With two "all of" tags, a server carrying one has all_hits 1
  // and is not counted. A server without any named tag never appears in hits, so groups with only
  // "none of" tags are counted by subtraction: 10 servers, 2 of them excluded, give 8. The
  // coalesce covers groups without any hit.
  return "with g as (select id, name, all_of, any_of, none_of, jsonb_array_length(all_of) as all_count, "
         "jsonb_array_length(any_of) as any_count from server_groups g " +
         std::string(where) +
         "), hits as (select f.group_id, t.server_id, count(*) filter (where f.list = 0) as all_hits, "
         "bool_or(f.list = 1) as any_hit, bool_or(f.list = 2) as none_hit from ("
         "select g.id as group_id, 0 as list, e.key, e.value" +
         list("all_of") + " union all select g.id, 1, e.key, e.value" + list("any_of") +
         " union all select g.id, 2, e.key, e.value" + list("none_of") +
         ") f join server_tags t on t.key = f.key and t.value = f.value group by f.group_id, t.server_id), "
         "counts as (select h.group_id, count(*) filter (where h.none_hit) as excluded, "
         "count(*) filter (where h.all_hits = g.all_count and (g.any_count = 0 or h.any_hit) and not h.none_hit) "
         "as matched from hits h join g on g.id = h.group_id group by h.group_id) "
         "select g.id, g.name, g.all_of::text as all_of, g.any_of::text as any_of, g.none_of::text as none_of, "
         "case when g.all_count = 0 and g.any_count = 0 then (select count(*) from servers) - coalesce(c.excluded, 0) "
         "else coalesce(c.matched, 0) end as member_count "
         "from g left join counts c on c.group_id = g.id order by g.name asc, g.id asc";
}
// The condition sits in the first part of the query, so reading one group expands and counts the
// tags of that group alone.
const std::string kSelectGroups = SelectGroups("");
const std::string kSelectGroup = SelectGroups("where g.id = $1");
constexpr std::string_view kInsertGroup =
    "insert into server_groups (name, all_of, any_of, none_of) values ($1, $2::jsonb, $3::jsonb, $4::jsonb) "
    "returning id";
// Returning the id makes the number of rows tell whether the group exists.
constexpr std::string_view kUpdateGroup =
    "update server_groups set name = $2, all_of = $3::jsonb, any_of = $4::jsonb, none_of = $5::jsonb "
    "where id = $1 returning id";
constexpr std::string_view kDeleteGroup = "delete from server_groups where id = $1 returning id";

// PostgreSQL's SQLSTATE of a unique violation.
constexpr std::string_view kUniqueViolation = "23505";

// Stops at the first column that fails and returns its error, leaving the later fields as they
// were. The three lists arrive as JSON text, which is why the query casts them.
util::Status ReadGroup(const pg::Row& row, Group& group) {
  auto id = row.Get<std::int64_t>("id");
  if (!id) return id.error();
  group.id = *id;
  auto name = row.Get<std::string>("name");
  if (!name) return name.error();
  group.name = std::move(*name);
  if (auto s = ReadJsonColumn(row, "all_of", group.all_of); !s) return s;
  if (auto s = ReadJsonColumn(row, "any_of", group.any_of); !s) return s;
  if (auto s = ReadJsonColumn(row, "none_of", group.none_of); !s) return s;
  auto count = row.Get<std::int64_t>("member_count");
  if (!count) return count.error();
  group.member_count = *count;
  return {};
}

// The text must stay identical to the one IsDuplicateGroupName compares with, since that is how
// callers recognise the case. Errors without database fields, and other database errors, pass
// through unchanged.
util::Error Translated(const util::Error& error) {
  if (error.DatabaseFields() && error.DatabaseFields()->code == kUniqueViolation)
    return util::Error("a group with this name exists");
  return error;
}

}  // namespace

util::Status NormalizeGroupDefinition(GroupDefinition& definition) {
  // A name follows the rules of a tag value, with a bound of its own.
  if (definition.name.empty() || definition.name.size() > 4 * kMaxGroupNameLength) {
    return util::Error("invalid group name: 1 to 100 characters");
  }
  if (auto ok = ValidateTagValue("name", definition.name); !ok) {
    // Cuts everything through the first ": " so that the message carries one prefix: "x: too long"
    // becomes "invalid group name: too long".
    return util::Error("invalid group name: " + ok.error().Message().substr(ok.error().Message().find(": ") + 2));
  }
  // Counts characters by skipping UTF-8 continuation bytes, whose top two bits are 10. The two
  // bytes C3 A9 of "é" count once, since A9 masked with C0 gives 80.
  std::size_t characters = 0;
  for (const char c : definition.name) characters += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
  if (characters > kMaxGroupNameLength) return util::Error("invalid group name: 1 to 100 characters");
  return NormalizeTagExpression(definition.expression);
}

bool IsDuplicateGroupName(const util::Error& error) { return error.Message() == "a group with this name exists"; }

asio::awaitable<util::Result<std::vector<Group>>> ListGroups(pg::Queryable& db) {
  auto result = co_await db.Query(kSelectGroups);
  if (!result) co_return result.error();
  co_return MapRows<Group>(*result, ReadGroup);
}

// An unknown id is an empty optional, not an error, so callers can tell it from a failed query.
asio::awaitable<util::Result<std::optional<Group>>> GetGroup(pg::Queryable& db, std::int64_t id) {
  auto result = co_await db.Query(kSelectGroup, id);
  if (!result) co_return result.error();
  auto groups = MapRows<Group>(*result, ReadGroup);
  if (!groups) co_return groups.error();
  if (groups->empty()) co_return std::optional<Group>();
  co_return std::optional<Group>(std::move(groups->front()));
}

asio::awaitable<util::Result<std::int64_t>> CreateGroup(pg::Queryable& db, const GroupDefinition& definition) {
  const TagExpression& e = definition.expression;
  auto result =
      co_await db.Query(kInsertGroup, definition.name, TagsParam(e.all_of), TagsParam(e.any_of), TagsParam(e.none_of));
  if (!result) co_return Translated(result.error());
  auto row = OneRow(*result);
  if (!row) co_return row.error();
  co_return row->Get<std::int64_t>("id");
}

// False means that no group has this id; a name already taken is an error.
asio::awaitable<util::Result<bool>> UpdateGroup(pg::Queryable& db, std::int64_t id, const GroupDefinition& definition) {
  const TagExpression& e = definition.expression;
  auto result = co_await db.Query(kUpdateGroup, id, definition.name, TagsParam(e.all_of), TagsParam(e.any_of),
                                  TagsParam(e.none_of));
  if (!result) co_return Translated(result.error());
  co_return result->RowCount() > 0;
}

// Errors are not translated here because a deletion cannot collide with another group's name.
asio::awaitable<util::Result<bool>> DeleteGroup(pg::Queryable& db, std::int64_t id) {
  auto result = co_await db.Query(kDeleteGroup, id);
  if (!result) co_return result.error();
  co_return result->RowCount() > 0;
}

}  // namespace orlane::database
