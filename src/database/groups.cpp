#include "database/groups.h"

#include "database/rows.h"

namespace orlane::database {

namespace {

const std::string kGroupColumns =
    "g.id, g.name, g.all_of::text as all_of, g.any_of::text as any_of, g.none_of::text as none_of, "
    "(select count(*) from servers s where " +
    TagExpressionCondition("s.machine_id", "g.all_of", "g.any_of", "g.none_of") + ") as member_count";
const std::string kSelectGroups = "select " + kGroupColumns + " from server_groups g order by g.name asc, g.id asc";
const std::string kSelectGroup = "select " + kGroupColumns + " from server_groups g where g.id = $1";
constexpr std::string_view kInsertGroup =
    "insert into server_groups (name, all_of, any_of, none_of) values ($1, $2::jsonb, $3::jsonb, $4::jsonb) "
    "returning id";
constexpr std::string_view kUpdateGroup =
    "update server_groups set name = $2, all_of = $3::jsonb, any_of = $4::jsonb, none_of = $5::jsonb "
    "where id = $1 returning id";
constexpr std::string_view kDeleteGroup = "delete from server_groups where id = $1 returning id";

// PostgreSQL's SQLSTATE of a unique violation.
constexpr std::string_view kUniqueViolation = "23505";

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
    return util::Error("invalid group name: " + ok.error().Message().substr(ok.error().Message().find(": ") + 2));
  }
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

asio::awaitable<util::Result<bool>> UpdateGroup(pg::Queryable& db, std::int64_t id, const GroupDefinition& definition) {
  const TagExpression& e = definition.expression;
  auto result = co_await db.Query(kUpdateGroup, id, definition.name, TagsParam(e.all_of), TagsParam(e.any_of),
                                  TagsParam(e.none_of));
  if (!result) co_return Translated(result.error());
  co_return result->RowCount() > 0;
}

asio::awaitable<util::Result<bool>> DeleteGroup(pg::Queryable& db, std::int64_t id) {
  auto result = co_await db.Query(kDeleteGroup, id);
  if (!result) co_return result.error();
  co_return result->RowCount() > 0;
}

}  // namespace orlane::database
