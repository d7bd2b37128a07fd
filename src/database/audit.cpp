/*
 * Stores audit entries, lists them page by page and deletes old ones in batches. The listing is
 * one fixed statement in which a null parameter switches its own condition off, so any mix of
 * filters shares the same text. A caller continues a listing by sending the returned next back as
 * before.
 */
#include "database/audit.h"

#include <algorithm>

#include "database/pg/record_rows.h"
#include "database/rows.h"

namespace orlane::database {

namespace {

const std::string kInsertEntry = pg::InsertStatement<AuditEntry>("audit_log");
// Keyset paging on the id: the page after a cursor costs the same however deep it lies.
const std::string kSelectEntries = "select " + pg::ColumnList<AuditEntry>() +
                                   " from audit_log where ($1::text is null or server_id = $1)"
                                   " and ($2::text is null or actor_subject = $2 or actor_name = $2)"
                                   " and ($3::text is null or action = $3)"
                                   " and ($4::timestamptz is null or at >= $4)"
                                   " and ($5::timestamptz is null or at < $5)"
                                   " and ($6::bigint is null or id < $6)"
                                   " order by id desc limit $7";
// PostgreSQL's delete takes no limit, so the subquery picks the ids of one batch, lowest first.
constexpr std::string_view kDeleteOldEntries =
    "delete from audit_log where id = any(array(select id from audit_log where at < now() - make_interval(days => $1) "
    "order by id limit $2))";

}  // namespace

asio::awaitable<util::Status> InsertAuditEntry(pg::Queryable& db, const AuditEntry& entry) {
  co_return StatusOf(co_await db.QueryParams(kInsertEntry, pg::InsertParams(entry)));
}

asio::awaitable<util::Result<AuditPage>> ListAuditEntries(pg::Queryable& db, const AuditFilter& filter) {
  // At least 1, so a shortened page below has a last entry: 0 becomes 1, and 9999 becomes 500.
  const std::int64_t limit = std::clamp<std::int64_t>(filter.limit, 1, kMaxAuditPage);
  // One more than the page holds tells whether another page follows.
  auto result = co_await db.Query(kSelectEntries, filter.server_id, filter.actor, filter.action, filter.from, filter.to,
                                  filter.before, limit + 1);
  if (!result) co_return result.error();
  auto entries = MapRows<AuditEntry>(*result, pg::RecordColumns<AuditEntry>(*result));
  if (!entries) co_return entries.error();
  AuditPage page;
  page.entries = std::move(*entries);
  // With limit 50, a 51st row means more follow: the page keeps 50 and next is the 50th id, so the
  // following page (id < next) starts at the dropped row.
  if (std::ssize(page.entries) > limit) {
    page.entries.resize(static_cast<std::size_t>(limit));
    page.next = page.entries.back().Id;
  }
  co_return page;
}

asio::awaitable<util::Result<std::int64_t>> DeleteOldAuditEntries(pg::Queryable& db, std::int64_t days,
                                                                  std::int64_t batch) {
  std::int64_t total = 0;
  for (;;) {
    auto deleted = co_await db.Query(kDeleteOldEntries, days, batch);
    if (!deleted) co_return deleted.error();
    total += deleted->AffectedRows();
    // A short batch ends the loop: 25000 old rows at batch 10000 go as 10000, 10000 and 5000.
    // batch must be positive, as 0 affected rows are never fewer than 0.
    if (deleted->AffectedRows() < batch) co_return total;
  }
}

}  // namespace orlane::database
