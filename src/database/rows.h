#pragma once
// Helpers shared by the stores: reading result rows into records, the common errors, and
// decoding JSON that a query aggregated into one column.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "database/pg/queryable.h"
#include "util/json.h"

namespace orlane::database {

// The error of a read that expected exactly one row and found none.
util::Error NoRows();

// Maps every row of result with read(row, record); the first failure fails the whole list.
template <class T, class Read>
util::Result<std::vector<T>> MapRows(const pg::QueryResult& result, Read read) {
  std::vector<T> out;
  out.reserve(result.RowCount());
  for (pg::Row row : result) {
    T record{};
    if (util::Status s = read(row, record); !s) return s.error();
    out.push_back(std::move(record));
  }
  return out;
}

// Exactly one row: none fails with NoRows(), several with "expected one row, got <n>".
util::Result<pg::Row> OneRow(const pg::QueryResult& result);

// The column's JSON text (json/jsonb) read into out.
template <class T>
util::Status ReadJsonColumn(const pg::Row& row, std::string_view column, T& out) {
  auto text = row.Get<std::string>(column);
  if (!text) return text.error();
  auto parsed = util::ParseJsonText(*text);
  if (!parsed) return parsed.error();
  using util::ReadJson;
  return ReadJson(*parsed, out);
}

// Status of a statement whose rows do not matter.
inline util::Status StatusOf(const util::Result<pg::QueryResult>& result) {
  if (!result) return result.error();
  return {};
}

// "server not found": a write to one server's row found no such row (the server was deleted
// after the caller loaded it).
const util::Error& ErrServerNotFound();
bool IsServerNotFound(const util::Error& error);

// Status of an update of one server's row: ErrServerNotFound when it changed no row.
util::Status StatusOfServerUpdate(const util::Result<pg::QueryResult>& result);

}  // namespace orlane::database
