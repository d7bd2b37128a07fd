#pragma once
// The operators' handlers for groups of servers (database/groups.h): list, create, read,
// change and delete, and a group's members.

#include <string>
#include <tuple>
#include <vector>

#include "api/common/context.h"
#include "database/tags.h"
#include "http/router.h"
#include "util/fields.h"

namespace orlane::api::ui {

// The body of createGroup and updateGroup; a list left out is empty.
struct GroupBody {
  std::string name;
  std::vector<database::Tag> all_of;
  std::vector<database::Tag> any_of;
  std::vector<database::Tag> none_of;
};
constexpr auto FieldsOf(const GroupBody* /*record*/) {
  return std::tuple{util::JsonField("name", &GroupBody::name), util::JsonField("allOf", &GroupBody::all_of),
                    util::JsonField("anyOf", &GroupBody::any_of), util::JsonField("noneOf", &GroupBody::none_of)};
}

// The audit summaries of the group changes: `name "Web", all of 1, any of 0, none of 2` (empty
// for a body that does not decode), and `group 3` for a deletion.
std::string SummaryOfGroup(const http::Request& req);
std::string SummaryOfGroupDeletion(const http::Request& req);

// GET /api/management/groups: 200 [{"id","name","allOf","anyOf","noneOf","memberCount"}] by name.
http::Handler GetGroups(common::Services services);
// POST /api/management/groups with a GroupBody: 201 with the group; 400 "Invalid group: <reason>"
// (a body that does not decode, a bad name, a bad tag, more than 16 tags in a list); 409 "Invalid
// group: a group with this name exists".
http::Handler CreateGroupOf(common::Services services);
// GET /api/management/groups/{groupId}: 200 with the group; 404 "Group not found" (also for an id
// that is not a number).
http::Handler GetGroupOf(common::Services services);
// PUT /api/management/groups/{groupId} with a GroupBody: 200 with the group; 400 / 409 as
// createGroup; 404 "Group not found".
http::Handler UpdateGroupOf(common::Services services);
// DELETE /api/management/groups/{groupId}: 204; 404 "Group not found".
http::Handler DeleteGroupOf(common::Services services);
// GET /api/management/groups/{groupId}/servers: 200 with the members (the server list's entries,
// by host name); 404 "Group not found".
http::Handler GetGroupServers(common::Services services);

}  // namespace orlane::api::ui
