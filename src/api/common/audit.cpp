/*
 * Wraps a handler so that its outcome is written to the audit log once it has ended. Audited runs
 * the handler, works out a status from the response, a thrown exception or a client that left,
 * fills an entry from the request and has Record store it. A write that returns an error is only
 * logged and leaves the answer as it is.
 */
#include "api/common/audit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

#include "api/common/context.h"
#include "database/audit.h"
#include "database/pg/pool.h"
#include "logging/log.h"

namespace orlane::api::common {

namespace asio = boost::asio;

namespace {

// Cut to kMaxAuditSummary bytes at a character's start, control characters replaced by "?".
std::string BoundedSummary(std::string text) {
  if (text.size() > kMaxAuditSummary) {
    // text[end] is the first byte cut off; while it is a UTF-8 continuation byte, the cut moves
    // back. With E2 82 AC cut before the 82, `end` steps back to the E2 and the character is
    // dropped whole.
    std::size_t end = kMaxAuditSummary;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
    text.resize(end);
  }
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

asio::awaitable<void> Record(std::shared_ptr<database::pg::Pool> pool, database::AuditEntry entry) {
  if (auto stored = co_await database::InsertAuditEntry(*pool, entry); !stored) {
    logging::Error("Failed to write audit entry", {{"action", entry.Action}, {"error", stored.error()}});
  }
}

}  // namespace

std::string AuditOutcome(int status) {
  if (status == 0) return "cancelled";
  // Tested before the range below, which would call a 202 "ok".
  if (status == 202) return "accepted";
  if (status >= 100 && status < 400) return "ok";
  if (status >= 400 && status < 500) return "refused";
  return "failed";
}

http::Handler Audited(std::shared_ptr<database::pg::Pool> pool, std::string action, http::Handler handler,
                      AuditSummary summary, AuditActor actor) {
  return
      [pool = std::move(pool), action = std::move(action), handler = std::move(handler), summary = std::move(summary),
       actor = std::move(actor)](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
        std::exception_ptr failure;
        try {
          co_await handler(req, w);
        } catch (...) {
          // co_await is not allowed in a catch block, so the exception is kept until the entry is
          // written and rethrown at the end.
          failure = std::current_exception();
        }
        const bool cancelled = req.ClientGone();
        // A handler that wrote nothing is answered 200 by the server, one that failed 500.
        int status = w.Status() == 0 ? 200 : w.Status();
        if (failure) status = 500;
        // Set last: a client that left counts as cancelled even when the handler threw.
        if (cancelled) status = 0;
        const bool succeeded = status >= 200 && status < 300;
        // With an actor function only a 2xx is recorded, so a pairing refused with 400 leaves no
        // entry; without one, every outcome is.
        if (!actor || succeeded) {
          Caller caller = actor ? actor(req) : CallerOf(req).value_or(Caller{});
          database::AuditEntry entry;
          entry.ActorKind = std::move(caller.kind);
          entry.ActorSubject = std::move(caller.subject);
          entry.ActorName = std::move(caller.name);
          entry.Action = action;
          entry.Status = status;
          entry.Outcome = AuditOutcome(status);
          if (const database::Server* server = FindServerCtx(req)) {
            entry.ServerId = server->MachineId;
            entry.Hostname = server->Hostname;
          }
          if (summary) {
            entry.Summary = BoundedSummary(summary(req));
          } else if (auto noted = req.Value<std::string>(kAuditSummaryKey)) {
            entry.Summary = BoundedSummary(*noted);
          }
          if (cancelled) {
            // Written on a task of its own that the request does not wait for; Record holds the
            // pool and the entry by value, so both outlive the request.
            asio::co_spawn(co_await asio::this_coro::executor, Record(pool, std::move(entry)), asio::detached);
          } else {
            co_await Record(pool, std::move(entry));
          }
        }
        if (failure) std::rethrow_exception(failure);
      };
}

}  // namespace orlane::api::common
