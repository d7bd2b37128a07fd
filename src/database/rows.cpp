#include "database/rows.h"

namespace orlane::database {

util::Error NoRows() { return util::Error("no rows in result set"); }

util::Result<pg::Row> OneRow(const pg::QueryResult& result) {
  if (result.RowCount() == 0) return NoRows();
  if (result.RowCount() > 1) return util::Error("expected one row, got " + std::to_string(result.RowCount()));
  return result[0];
}

}  // namespace orlane::database
