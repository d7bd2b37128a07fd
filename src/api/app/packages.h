#pragma once
// Package transactions started from the app. Each answers 202 at once and runs the
// transaction on a detached task, which reports a failure only in the log; unlike the
// operators' package transaction, no package refresh (mail, push) follows.

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::app {

// PUT .../packages/update: updates every package ("Failed to update packages" in the log).
http::Handler updateServerPackages(common::Services services);
// PUT .../packages/install and .../packages/remove with a JSON array of package names;
// 400 "Failed to decode request body" ("Failed to install packages" / "Failed to remove
// packages" in the log).
http::Handler installServerPackages(common::Services services);
http::Handler removeServerPackages(common::Services services);

}  // namespace orlane::api::app
