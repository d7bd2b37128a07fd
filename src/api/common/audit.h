#pragma once
// Audit recording of the routes that change something: a wrapper around a route's handler that
// stores who asked for what on which server and how the handler answered (database/audit.h).
//
//   server.Handle("DELETE", "", Audited(services.pool, "server.delete", deleteServer(services)));
//
// The wrapper runs where the route's handler runs, after the steps and the body read, so it sees
// the body (for a summary), the server of WithServer, the caller the authorization left and the
// status the handler answered. A failed insert is logged at error level ("Failed to write audit
// entry", with `action` and `error`) and the operator's answer stays what the handler made it:
// the change has happened by then and cannot be taken back.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/common/caller.h"
#include "http/router.h"

namespace orlane::database::pg {
class Pool;
}

namespace orlane::api::common {

// The longest summary that is stored; a longer one is cut.
inline constexpr std::size_t kMaxAuditSummary = 200;

// A short account of the change from the request (its body is read by then), free of secrets.
using AuditSummary = std::function<std::string(const http::Request&)>;
// The actor of a route that nobody signs in to (the app's activation), from the request.
using AuditActor = std::function<Caller(const http::Request&)>;

// The outcome stored for a status: "accepted" (202, the work goes on), "ok" (other 1xx to 3xx),
// "refused" (4xx), "failed" (5xx and anything else); "cancelled" for 0 (the client left first).
std::string AuditOutcome(int status);

// The key under which a handler may leave a summary of its own (a std::string) on the request;
// it is used when the route's options give none.
inline constexpr const char* kAuditSummaryKey = "audit-summary";

// `handler` with its answer recorded as `action`, with the summary of `summary` (or the one the
// handler left). A request whose client went away while the handler ran is recorded as
// "cancelled" by a detached task, since the request's own task is cancelled then. With an
// `actor`, only answers with success are recorded, so that anyone's refused attempts on a route
// without sign-in do not fill the log.
http::Handler Audited(std::shared_ptr<database::pg::Pool> pool, std::string action, http::Handler handler,
                      AuditSummary summary = {}, AuditActor actor = {});

}  // namespace orlane::api::common
