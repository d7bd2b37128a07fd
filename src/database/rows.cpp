/*
 * Turns query results into the errors and statuses the stores share, with missing rows reported as
 * fixed messages that callers can tell apart from failures of the query itself.
 */
#include "database/rows.h"

namespace orlane::database {

util::Error NoRows() { return util::Error("no rows in result set"); }

util::Result<pg::Row> OneRow(const pg::QueryResult& result) {
  if (result.RowCount() == 0) return NoRows();
  if (result.RowCount() > 1) return util::Error("expected one row, got " + std::to_string(result.RowCount()));
  return result[0];
}

const util::Error& ErrServerNotFound() {
  static const util::Error not_found("server not found");
  return not_found;
}

bool IsServerNotFound(const util::Error& error) {
  // Matches by text, so errors from the database or the network are ruled out first, whatever
  // their message says.
  return !error.DatabaseFields() && !error.IsNetwork() && error.Message() == ErrServerNotFound().Message();
}

util::Status StatusOfServerUpdate(const util::Result<pg::QueryResult>& result) {
  if (!result) return result.error();
  if (result->AffectedRows() == 0) return ErrServerNotFound();
  return {};
}

}  // namespace orlane::database
