#pragma once
// The operators' handlers for tags on servers (database/tags.h): read and change one server's
// tags, change the tags of many servers at once, read the whole fleet's tags, and the tag filter
// of the server list.

#include <string>
#include <tuple>
#include <vector>

#include "api/common/context.h"
#include "database/tags.h"
#include "http/router.h"
#include "util/fields.h"

namespace orlane::api::ui {

// The body of changeFleetTags: the servers, then the change for each of them.
struct BulkTagChange {
  std::vector<std::string> machine_ids;
  std::vector<database::Tag> set;
  std::vector<std::string> remove;
};
constexpr auto FieldsOf(const BulkTagChange* /*record*/) {
  return std::tuple{util::JsonField("machineIds", &BulkTagChange::machine_ids),
                    util::JsonField("set", &BulkTagChange::set), util::JsonField("remove", &BulkTagChange::remove)};
}

// Most servers a bulk change may name.
inline constexpr std::size_t kMaxBulkServers = 10000;

// GET /api/management/server/{machineId}/tags: 200 [{"key","value"}] by key; 500 "Failed to
// fetch tags".
http::Handler GetServerTagsOf(common::Services services);
// PUT /api/management/server/{machineId}/tags with {"set":[{"key","value"}],"remove":["key"]}:
// 200 with the server's tags afterwards; 400 "Invalid tag change" (the reason in the message
// after ": ") for a body that does not decode, a bad key or value, a key set twice or both set
// and removed, more than 32 tags in a list or on the server afterwards; 500 "Failed to change tags".
http::Handler ChangeServerTags(common::Services services);
// GET /api/management/tags: 200 {"<machineId>":{"<key>":"<value>"}} for every server with tags.
http::Handler GetFleetTagsOf(common::Services services);
// PUT /api/management/tags with {"machineIds":[...],"set":[...],"remove":[...]}: the change of
// changeServerTags on every server named, in one transaction (all or nothing). 204; 400 "Invalid
// tag change: ..." as above, for no or more than 10,000 machine ids, or for ids that name no
// server ("Invalid tag change: unknown servers: <ids>"); 500 "Failed to change tags".
http::Handler ChangeFleetTags(common::Services services);

// The audit summaries of the tag changes: "set 2, remove 1", and for many servers
// "servers 3, set 2, remove 1" (empty for a body that does not decode). Keys and values are
// counted, never listed.
std::string SummaryOfTagChange(const http::Request& req);
std::string SummaryOfBulkTagChange(const http::Request& req);

// The tag filter of a server list request: its `tag=<key>=<value>` query parameters as an
// all-of expression (the servers carrying every one of those tags), nullopt without any, or the
// refusal "Invalid tag filter: ..." for a malformed one.
util::Result<std::optional<database::TagExpression>> ServerListTagFilter(const http::Request& req);

}  // namespace orlane::api::ui
