#pragma once
// The audit log: one row per change that an operator or a paired app asked for, with who asked,
// what, on which server, when (the database's time) and how the request ended. Rows are never
// changed; the nightly cleanup deletes those older than the retention.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/pg/queryable.h"
#include "util/fields.h"
#include "util/json.h"
#include "util/time.h"

namespace orlane::database {

namespace asio = boost::asio;

struct AuditEntry {
  std::int64_t Id = 0;
  util::TimePoint Time;      // set by the database when the entry is stored
  std::string ActorKind;     // "operator" (an OpenID Connect token) or "app" (a paired app token)
  std::string ActorSubject;  // the token's "sub" ("client:<client_id>" without one), "app:<id>" for an app
  std::string ActorName;     // preferred_username or email, the app's device name; may be empty
  std::string Action;        // "server.delete", "package.transaction", ...
  std::optional<std::string> ServerId;
  std::optional<std::string> Hostname;  // the server's host name when the entry was made
  std::string Summary;                  // short and free of secrets; may be empty
  std::int64_t Status = 0;              // the HTTP status answered; 0 when the client left first
  std::string Outcome;                  // "ok", "accepted", "refused", "failed" or "cancelled"
};
constexpr auto FieldsOf(const AuditEntry* /*record*/) {
  using util::Field;
  return std::tuple{Field("id", "id", &AuditEntry::Id, util::FieldGenerated),
                    Field("time", "at", &AuditEntry::Time, util::FieldGenerated),
                    Field("actorKind", "actor_kind", &AuditEntry::ActorKind),
                    Field("actorSubject", "actor_subject", &AuditEntry::ActorSubject),
                    Field("actorName", "actor_name", &AuditEntry::ActorName),
                    Field("action", "action", &AuditEntry::Action),
                    Field("serverId", "server_id", &AuditEntry::ServerId),
                    Field("hostname", "hostname", &AuditEntry::Hostname),
                    Field("summary", "summary", &AuditEntry::Summary),
                    Field("status", "status", &AuditEntry::Status),
                    Field("outcome", "outcome", &AuditEntry::Outcome)};
}

// The most entries one page of ListAuditEntries gives.
inline constexpr std::int64_t kMaxAuditPage = 500;

// What ListAuditEntries picks; an absent member does not narrow the list.
struct AuditFilter {
  std::optional<std::string> server_id;
  std::optional<std::string> actor;   // the subject or the name of the actor, exactly
  std::optional<std::string> action;  // exactly
  std::optional<util::TimePoint> from;
  std::optional<util::TimePoint> to;   // exclusive
  std::optional<std::int64_t> before;  // only entries with a smaller id (the cursor)
  std::int64_t limit = 50;             // 1 to kMaxAuditPage
};

struct AuditPage {
  std::vector<AuditEntry> entries;
  std::optional<std::int64_t> next;  // the cursor of the next page; none when this was the last
};

// Stores the entry (its id and time are the database's).
asio::awaitable<util::Status> InsertAuditEntry(pg::Queryable& db, const AuditEntry& entry);

// The entries that filter picks, newest (highest id) first, at most filter.limit.
asio::awaitable<util::Result<AuditPage>> ListAuditEntries(pg::Queryable& db, const AuditFilter& filter);

// Deletes the entries older than `days` days, at most `batch` rows per statement, until none is
// left; returns how many.
asio::awaitable<util::Result<std::int64_t>> DeleteOldAuditEntries(pg::Queryable& db, std::int64_t days,
                                                                  std::int64_t batch = 10000);

}  // namespace orlane::database
