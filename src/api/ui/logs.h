#pragma once
// The operators' handlers for a managed server's transaction log (the recorded output of its
// package transactions). Both run behind WithServer.

#include <string>
#include <string_view>

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::ui {

// The ilike pattern that finds `keyword` anywhere in a message: "%" + keyword + "%". The
// keyword is a pattern itself: "%" and "_" in it keep their wildcard meaning, "\" escapes.
std::string ContainsPattern(std::string_view keyword);

// GET .../log?keyword=&limit=&start=: 200 with at most `limit` (default 100) entries whose
// message contains `keyword` (any case), newest first, after skipping `start` (default 0);
// 500 "Failed to fetch logs" (also for negative numbers, which the database refuses).
http::Handler getLogs(common::Services services);
// DELETE .../log: deletes every entry of the server; 204; 500 "Failed to clear logs".
http::Handler clearLog(common::Services services);

}  // namespace orlane::api::ui
