#pragma once
// The operators' handlers for a managed server's packages: the installed and the available
// packages, and package transactions. All run behind WithServer and take the server from
// GetServerCtx.

#include <string>
#include <tuple>
#include <vector>

#include "api/common/context.h"
#include "http/router.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::api::ui {

// The body of performPackageTransaction; a member left out or null counts as false or empty. A
// body that is neither an object nor null fails to read.
struct transaction {
  bool update = false;
  std::vector<std::string> install;
  std::vector<std::string> uninstall;
};
constexpr auto FieldsOf(const transaction* /*record*/) {
  return std::tuple{util::JsonField("update", &transaction::update), util::JsonField("install", &transaction::install),
                    util::JsonField("uninstall", &transaction::uninstall)};
}
util::Status ReadJson(const boost::json::value& v, transaction& t);

// GET .../package/installed: 200 with the installed packages, pending updates first, then by
// name; 500 "Failed to fetch packages".
http::Handler getInstalledPackages(common::Services services);
// GET .../package/available?keyword=&limit=: 200 with at most `limit` (default 50) packages
// that are not installed, closest to `keyword` first; 500 "Failed to fetch packages" (also for
// a negative limit, which the database refuses).
http::Handler getAvailablePackages(common::Services services);
// PUT .../package/transaction with a `transaction`: 202 at once, then a detached task removes,
// updates and installs (in that order), each step's output going to the transaction log, and
// then runs the package refresh of the server (RefreshPackagesJob::RefreshServer, with the
// server's settings read again). A failed removal or installation ends the task before the
// refresh; a failed update does not. 400 "Failed to parse request body" when the body is not a
// transaction.
http::Handler performPackageTransaction(common::Services services);

}  // namespace orlane::api::ui
