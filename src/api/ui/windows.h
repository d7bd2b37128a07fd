#pragma once
// The operators' handlers for a group's maintenance window (database/windows.h).

#include <string>

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::ui {

// GET /api/management/groups/{groupId}/window: 200 {"timeZone","days","startMinute","endMinute"};
// 404 "Group not found", 404 "No maintenance window" for a group without one.
http::Handler GetGroupWindowOf(common::Services services);
// PUT /api/management/groups/{groupId}/window with a window: 200 with the window as stored
// (days in week order); 400 "Invalid window: <reason>"; 404 "Group not found".
http::Handler SetGroupWindowOf(common::Services services);
// DELETE /api/management/groups/{groupId}/window: 204; 404 "Group not found" or "No maintenance
// window".
http::Handler DeleteGroupWindowOf(common::Services services);

// The audit summary of a window as asked for: `group 3: sat, mon 22:00-04:00 Europe/Berlin` (empty for a body
// that does not decode), and `group 3` for a deletion.
std::string SummaryOfWindow(const http::Request& req);

}  // namespace orlane::api::ui
