/*
 * Checks, stores and matches the key/value tags of servers. A tag expression travels as three JSON
 * arrays in query parameters, and TagExpressionCondition supplies the SQL that compares them with
 * server_tags, so one condition filters the server list, the list with counters and the plain ids.
 * Changes go through ChangeTags, which locks the servers, removes, sets and then counts within one
 * transaction. The validating functions and NormalizeTagExpression touch no database, and neither
 * ChangeTags nor the queries call them, so they have to be run beforehand.
 */
#include "database/tags.h"

#include <algorithm>
#include <set>

#include "database/in_transaction.h"
#include "database/pg/record_rows.h"
#include "database/rows.h"

namespace orlane::database {

namespace {

// The rows of one list matched against the tags of one server.
std::string MatchedTags(std::string_view server_id, std::string_view list) {
  // Both arguments are pasted in as SQL text, so they have to be column names or parameter
  // placeholders, never a tag or an id taken from input. The JSON array becomes rows f(key,
  // value), and one row comes out per list entry that the server carries with exactly that value.
  return "select 1 from server_tags t, jsonb_to_recordset(" + std::string(list) +
         ") f(key text, value text) where t.server_id = " + std::string(server_id) +
         " and t.key = f.key and t.value = f.value";
}

// Fixes $1, $2 and $3 as allOf, anyOf and noneOf for the statements below, so the queries have to
// bind them in this order. It has to stay above those statements, which are built from it at
// program start.
const std::string kExpressionParams = TagExpressionCondition("s.machine_id", "$1::jsonb", "$2::jsonb", "$3::jsonb");
const std::string kSelectServersMatching =
    "select " + pg::ColumnList<Server>("s") + " from servers s where " + kExpressionParams + " order by s.hostname asc";
// As the unfiltered list with statistics: only servers with packages, each with its counters.
const std::string kSelectServersWithStatsMatching =
    "select " + pg::ColumnList<Server>("s") + ", " + pg::ColumnList<PackageStats>("ps") +
    " from package_stats ps join servers s on s.machine_id = ps.server_id where ps.package_count > 0 and " +
    kExpressionParams + " order by s.hostname asc";
const std::string kSelectIdsMatching =
    "select s.machine_id from servers s where " + kExpressionParams + " order by s.hostname asc";
constexpr std::string_view kSelectServerTags =
    "select key, value from server_tags where server_id = $1 order by key asc";
constexpr std::string_view kSelectFleetTags =
    "select server_id, key, value from server_tags order by server_id asc, key asc";
// Holds the servers of a JSON array of ids until the change commits, in one order: a server
// deleted meanwhile is deleted before (and then unknown to the change) or after it, never between
// its check and its writes, and changes of one server's tags run one after the other (so that
// the count of its tags is checked against the other's outcome).
constexpr std::string_view kLockServers =
    "select 1 from servers where machine_id in (select jsonb_array_elements_text($1::jsonb)) order by machine_id "
    "for no key update";
// The ids of a JSON array that name no server (at most ten, for the message).
constexpr std::string_view kSelectUnknownServers =
    "select id from jsonb_array_elements_text($1::jsonb) id where not exists "
    "(select 1 from servers s where s.machine_id = id) limit 10";
// A key the server does not carry matches no row, so removing an absent tag is no error.
constexpr std::string_view kDeleteTags =
    "delete from server_tags where server_id in (select jsonb_array_elements_text($1::jsonb)) "
    "and key in (select jsonb_array_elements_text($2::jsonb))";
// The two lists are crossed: 2 ids and 3 tags give 6 rows, each inserted or, where the server
// already has the key, given the new value.
constexpr std::string_view kUpsertTags =
    "insert into server_tags (server_id, key, value) select id, f.key, f.value from "
    "jsonb_array_elements_text($1::jsonb) id, jsonb_to_recordset($2::jsonb) f(key text, value text) "
    "on conflict (server_id, key) do update set value = excluded.value";
// A server exactly at the limit $2 passes. One row is enough, since the message names a single
// server.
constexpr std::string_view kSelectOverfull =
    "select server_id from server_tags where server_id in (select jsonb_array_elements_text($1::jsonb)) "
    "group by server_id having count(*) > $2 limit 1";

bool IsKeyCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

util::Error BadValue(std::string_view key, std::string_view why) {
  return util::Error("invalid tag value for \"" + std::string(key) + "\": " + std::string(why));
}

// The ids in their order, each once: an upsert may not change one row twice.
std::vector<std::string> Distinct(const std::vector<std::string>& ids) {
  std::vector<std::string> distinct;
  distinct.reserve(ids.size());
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    // The set holds views into ids, which outlives it. For b, a, b the third insert finds b
    // already there and the result is b, a.
    if (seen.insert(id).second) distinct.push_back(id);
  }
  return distinct;
}

std::string JsonList(const std::vector<std::string>& items) {
  util::JsonWriter w;
  WriteJson(w, items);
  return w.Take();
}

util::Status CheckList(const std::vector<Tag>& tags, std::size_t limit, std::string_view what) {
  // Counted before the tags are looked at, so an oversized list is refused without walking it.
  if (tags.size() > limit) {
    return util::Error("too many tags in " + std::string(what) + " (at most " + std::to_string(limit) + ")");
  }
  for (const Tag& tag : tags) {
    if (auto ok = ValidateTagKey(tag.Key); !ok) return ok;
    if (auto ok = ValidateTagValue(tag.Key, tag.Value); !ok) return ok;
  }
  return {};
}

}  // namespace

util::Status ValidateTagKey(std::string_view key) {
  auto bad = [&](std::string_view why) {
    // Quotes at most one character more than the limit, which keeps an oversized key out of the
    // message while still showing that it is too long.
    return util::Error("invalid tag key \"" + std::string(key.substr(0, kMaxTagKeyLength + 1)) +
                       "\": " + std::string(why));
  };
  if (key.empty() || key.size() > kMaxTagKeyLength) return bad("1 to 63 characters");
  if (!std::all_of(key.begin(), key.end(), IsKeyCharacter)) return bad("only A-Z, a-z, 0-9, '.', '_' and '-'");
  return {};
}

// Decodes the value as UTF-8 and counts code points, not bytes, so é (C3 A9) is one character.
// Malformed input and control characters are reported before a wrong length, since the count is
// complete only after the loop.
util::Status ValidateTagValue(std::string_view key, std::string_view value) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < value.size();) {
    const auto lead = static_cast<unsigned char>(value[i]);
    std::size_t length = 1;
    char32_t code = lead;
    if (lead >= 0x80) {
      // The lead byte gives the length of the sequence and the first bits of the code. C0 and C1
      // could only start overlong two-byte forms, so beginning at C2 excludes them and the
      // overlong check needs no case for length 2. A stray continuation byte (80 to BF), or F5 and
      // above, ends in the error.
      if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1FU;
      } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0FU;
      } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07U;
      } else {
        return BadValue(key, "not UTF-8");
      }
      // Has to come before the loop, which reads up to value[i + length - 1]: a value ending in a
      // lone E2 stops here.
      if (i + length > value.size()) return BadValue(key, "not UTF-8");
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(value[i + k]);
        if ((next & 0xC0U) != 0x80U) return BadValue(key, "not UTF-8");
        // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
        // 0xE9.
        code = (code << 6U) | (next & 0x3FU);
      }
      // Rejects codes written longer than needed, such as E0 80 AF, which decodes to 0x2F, and
      // codes above 0x10FFFF, which a lead of F4 can still reach. Surrogates are no characters of
      // their own, so ED A0 80 (0xD800) is refused too.
      const bool overlong = (length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF));
      if (overlong || (code >= 0xD800 && code <= 0xDFFF)) return BadValue(key, "not UTF-8");
    }
    // Tests the decoded code, so the controls 0x80 to 0x9F are caught in their two-byte form, for
    // example C2 85.
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return BadValue(key, "control characters are not allowed");
    i += length;
    ++characters;
  }
  // An empty value never enters the loop and is refused here with a count of 0.
  if (characters == 0 || characters > kMaxTagValueLength) return BadValue(key, "1 to 255 characters");
  return {};
}

util::Status NormalizeTagExpression(TagExpression& expression) {
  // The pairs hold pointers, so sorting and erasing change the caller's expression. When a list
  // fails, the ones before it are already normalized and the later ones are as they came.
  for (auto [list, name] : {std::pair{&expression.all_of, "allOf"}, std::pair{&expression.any_of, "anyOf"},
                            std::pair{&expression.none_of, "noneOf"}}) {
    if (auto ok = CheckList(*list, kMaxTagsPerExpressionList, name); !ok) return ok;
    // unique drops only neighbours, so it needs the sort: in b=2, a=1, b=2 the two equal tags come
    // together and one is erased. The limit above counts the list before this.
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return {};
}

std::string TagExpressionCondition(std::string_view server_id, std::string_view all_of, std::string_view any_of,
                                   std::string_view none_of) {
  const std::string all(all_of);
  const std::string any(any_of);
  // allOf compares counts, so two entries need two matched rows; as a server holds one value per
  // key, env=a and env=b together match no server. An empty allOf gives 0 = 0. An empty anyOf
  // needs its own test, because exists over no rows is false. An empty noneOf excludes nothing, so
  // three empty lists match every server.
  return "((select count(*) from (" + MatchedTags(server_id, all) + ") matched) = jsonb_array_length(" + all +
         ") and (jsonb_array_length(" + any + ") = 0 or exists (" + MatchedTags(server_id, any) +
         ")) and not exists (" + MatchedTags(server_id, none_of) + "))";
}

std::string TagsParam(const std::vector<Tag>& tags) { return util::ToJson(tags); }

asio::awaitable<util::Result<std::vector<Tag>>> GetServerTags(pg::Queryable& db, const std::string& machine_id) {
  auto result = co_await db.Query(kSelectServerTags, machine_id);
  if (!result) co_return result.error();
  co_return MapRows<Tag>(*result, pg::RecordColumns<Tag>(*result));
}

asio::awaitable<util::Result<FleetTags>> GetFleetTags(pg::Queryable& db) {
  auto result = co_await db.Query(kSelectFleetTags);
  if (!result) co_return result.error();
  FleetTags tags;
  for (pg::Row row : *result) {
    // Servers without tags get no entry, so a lookup has to allow for a missing id.
    tags[std::string(row.Text("server_id"))][std::string(row.Text("key"))] = std::string(row.Text("value"));
  }
  co_return tags;
}

asio::awaitable<util::Result<ServerList>> QueryServersMatching(pg::Queryable& db, const TagExpression& expression,
                                                               bool with_stats) {
  auto result =
      co_await db.Query(with_stats ? kSelectServersWithStatsMatching : kSelectServersMatching,
                        TagsParam(expression.all_of), TagsParam(expression.any_of), TagsParam(expression.none_of));
  if (!result) co_return result.error();
  co_return ServerList(std::move(*result), with_stats);
}

asio::awaitable<util::Result<std::vector<std::string>>> MachineIdsMatching(pg::Queryable& db,
                                                                           const TagExpression& expression) {
  // Servers without packages are included, so this can give more ids than QueryServersMatching
  // gives rows with stats.
  auto result = co_await db.Query(kSelectIdsMatching, TagsParam(expression.all_of), TagsParam(expression.any_of),
                                  TagsParam(expression.none_of));
  if (!result) co_return result.error();
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(result->RowCount()));
  for (pg::Row row : *result) ids.emplace_back(row.Text("machine_id"));
  co_return ids;
}

util::Status ValidateTagChange(const TagChange& change) {
  if (auto ok = CheckList(change.set, kMaxTagsPerServer, "set"); !ok) return ok;
  if (change.remove.size() > kMaxTagsPerServer) return util::Error("too many tags in remove (at most 32)");
  std::set<std::string_view> keys;
  for (const Tag& tag : change.set) {
    // A key given twice would make the upsert target one row twice, which PostgreSQL refuses for
    // the whole statement.
    if (!keys.insert(tag.Key).second) return util::Error("tag \"" + tag.Key + "\" is set twice");
  }
  // Repeated keys within remove are let through: the delete tests membership, so they make no
  // difference.
  for (const std::string& key : change.remove) {
    if (auto ok = ValidateTagKey(key); !ok) return ok;
    if (keys.contains(key)) return util::Error("tag \"" + key + "\" is both set and removed");
  }
  return {};
}

// Recognizes the error by the start of the message that ChangeTags builds, so the two wordings
// have to change together.
bool IsUnknownServers(const util::Error& error) { return error.Message().starts_with("unknown servers"); }

bool IsTooManyTags(const util::Error& error) {
  // Tests both ends because the id in between varies; this too is tied to the wording in
  // ChangeTags.
  return error.Message().starts_with("server ") && error.Message().ends_with(" tags");
}

asio::awaitable<util::Status> ChangeTags(pg::Pool& pool, const std::vector<std::string>& machine_ids,
                                         const TagChange& change) {
  // These strings live in this coroutine's frame, so the body below can hold them by reference
  // while the transaction is awaited. An empty id list becomes [], for which nothing is locked or
  // written and the change succeeds.
  const std::string ids = JsonList(Distinct(machine_ids));
  const std::string removed = JsonList(change.remove);
  const std::string set = TagsParam(change.set);
  co_return co_await InTransaction(pool, [&](pg::Queryable& tx) -> asio::awaitable<util::Status> {
    // The lock mode holds back deletes and other tag changes of these servers, but not inserts
    // that merely reference a server by foreign key.
    if (auto locked = StatusOf(co_await tx.Query(kLockServers, ids)); !locked) co_return locked;
    auto unknown = co_await tx.Query(kSelectUnknownServers, ids);
    if (!unknown) co_return unknown.error();
    // One unknown id refuses the change for all the servers, before any tag is written.
    if (unknown->RowCount() > 0) {
      std::string message = "unknown servers:";
      for (pg::Row row : *unknown) message += " " + std::string(row.Text("id"));
      co_return util::Error(message);
    }
    // Removal comes before setting and counting, so a server at the limit can swap one tag for
    // another: its count drops by one and returns to the limit.
    if (!change.remove.empty()) {
      if (auto deleted = StatusOf(co_await tx.Query(kDeleteTags, ids, removed)); !deleted) co_return deleted;
    }
    if (!change.set.empty()) {
      if (auto upserted = StatusOf(co_await tx.Query(kUpsertTags, ids, set)); !upserted) co_return upserted;
      // Counts after the upsert, because only then is it settled which tags were new and which
      // replaced a value. This relies on InTransaction not committing when the body returns an
      // error. A change that only removes cannot raise a count and skips the check.
      auto overfull = co_await tx.Query(kSelectOverfull, ids, static_cast<std::int64_t>(kMaxTagsPerServer));
      if (!overfull) co_return overfull.error();
      if (overfull->RowCount() > 0) {
        co_return util::Error("server " + std::string((*overfull)[0].Text("server_id")) + " would have more than " +
                              std::to_string(kMaxTagsPerServer) + " tags");
      }
    }
    co_return util::Status();
  });
}

}  // namespace orlane::database
