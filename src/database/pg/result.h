#pragma once
// The rows of one statement's result, read by column name.
//
// Column names match exactly or else without regard to ASCII case. Values are read from
// PostgreSQL's text format. A QueryResult is an immutable value and may be copied and read
// from several threads; a Row stays valid while a QueryResult of that result exists.
//
//   RowReader r(row);
//   r.Read("machine_id", server.MachineId).Read("hostname", server.Hostname);
//   if (auto s = r.Finish(); !s) return s.error();

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/result.h"

namespace orlane::database::pg {

class Row;

// A column of one result, found once by name so that many rows are read without a lookup per
// value. index is -1 when the result has no such column; reading it then fails as a missing
// column does.
struct Column {
  std::string_view name;  // the name asked for; must outlive the Column
  int index = -1;
};

class QueryResult {
 public:
  QueryResult() = default;
  // Takes ownership of result (may be null: no rows, no columns).
  explicit QueryResult(PGresult* result);

  int RowCount() const;
  int ColumnCount() const;
  // The rows the statement inserted, updated or deleted (0 for other statements).
  std::int64_t AffectedRows() const;
  // The command tag's first word ("SELECT", "INSERT", "COMMIT", "ROLLBACK", ...).
  std::string_view Command() const;
  // The column's index, or -1 when the result has no such column.
  int ColumnIndex(std::string_view name) const;
  std::string_view ColumnName(int column) const;
  // The column for reading many rows by index (see Column).
  Column Find(std::string_view name) const { return Column{name, ColumnIndex(name)}; }

  Row operator[](int row) const;

  class Iterator;
  Iterator begin() const;
  Iterator end() const;

 private:
  friend class Row;
  std::shared_ptr<PGresult> result_;
};

class Row {
 public:
  Row(const QueryResult* result, int row) : result_(result), row_(row) {}

  // False when the column is missing or NULL.
  bool Has(std::string_view column) const;
  bool IsNull(std::string_view column) const;
  bool IsNull(const Column& column) const;
  // The raw text of the value ("" for NULL or a missing column).
  std::string_view Text(std::string_view column) const;

  // The value converted to T (std::string, bool, integers, float, double, time point, or
  // std::optional of these). Fails with a text naming the column when the column is missing,
  // when it is NULL and T is not optional, or when the text does not convert.
  template <class T>
  util::Result<T> Get(std::string_view column) const {
    T out{};
    if (auto s = Scan(column, out); !s) return s.error();
    return out;
  }

  util::Status Scan(std::string_view column, std::string& out) const;
  util::Status Scan(std::string_view column, bool& out) const;
  util::Status Scan(std::string_view column, std::int64_t& out) const;
  util::Status Scan(std::string_view column, std::int32_t& out) const;
  util::Status Scan(std::string_view column, std::int16_t& out) const;
  util::Status Scan(std::string_view column, std::uint64_t& out) const;
  util::Status Scan(std::string_view column, std::uint32_t& out) const;
  util::Status Scan(std::string_view column, std::uint16_t& out) const;
  util::Status Scan(std::string_view column, float& out) const;
  util::Status Scan(std::string_view column, double& out) const;
  util::Status Scan(std::string_view column, std::chrono::system_clock::time_point& out) const;
  // The same reads for a column found once with QueryResult::Find.
  util::Status Scan(const Column& column, std::string& out) const;
  util::Status Scan(const Column& column, bool& out) const;
  util::Status Scan(const Column& column, std::int64_t& out) const;
  util::Status Scan(const Column& column, std::int32_t& out) const;
  util::Status Scan(const Column& column, std::int16_t& out) const;
  util::Status Scan(const Column& column, std::uint64_t& out) const;
  util::Status Scan(const Column& column, std::uint32_t& out) const;
  util::Status Scan(const Column& column, std::uint16_t& out) const;
  util::Status Scan(const Column& column, float& out) const;
  util::Status Scan(const Column& column, double& out) const;
  util::Status Scan(const Column& column, std::chrono::system_clock::time_point& out) const;
  template <class E>
    requires std::is_enum_v<E>
  util::Status Scan(const Column& column, E& out) const {
    std::underlying_type_t<E> n{};
    if (auto s = Scan(column, n); !s) return s;
    out = static_cast<E>(n);
    return {};
  }
  template <class T>
  util::Status Scan(const Column& column, std::optional<T>& out) const {
    if (column.index < 0) return MissingColumn(column.name);
    if (PQgetisnull(result_->result_.get(), row_, column.index)) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto s = Scan(column, inner); !s) return s;
    out = std::move(inner);
    return {};
  }
  template <class E>
    requires std::is_enum_v<E>
  util::Status Scan(std::string_view column, E& out) const {
    std::underlying_type_t<E> n{};
    if (auto s = Scan(column, n); !s) return s;
    out = static_cast<E>(n);
    return {};
  }
  template <class T>
  util::Status Scan(std::string_view column, std::optional<T>& out) const {
    int index = result_->ColumnIndex(column);
    if (index < 0) return MissingColumn(column);
    if (PQgetisnull(result_->result_.get(), row_, index)) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto s = Scan(column, inner); !s) return s;
    out = std::move(inner);
    return {};
  }

 private:
  util::Status MissingColumn(std::string_view column) const;
  // The text of a non-NULL value, or the error for a missing column or NULL.
  util::Result<std::string_view> Value(std::string_view column) const;
  util::Result<std::string_view> Value(const Column& column) const;

  const QueryResult* result_;
  int row_;
};

class QueryResult::Iterator {
 public:
  Iterator(const QueryResult* result, int row) : result_(result), row_(row) {}
  Row operator*() const { return Row(result_, row_); }
  Iterator& operator++() {
    ++row_;
    return *this;
  }
  bool operator==(const Iterator& other) const { return row_ == other.row_; }

 private:
  const QueryResult* result_;
  int row_;
};

// Reads several columns of one row into fields; keeps the first failure.
class RowReader {
 public:
  explicit RowReader(const Row& row) : row_(row) {}
  template <class T>
  RowReader& Read(std::string_view column, T& out) {
    if (status_) status_ = row_.Scan(column, out);
    return *this;
  }
  template <class T>
  RowReader& Read(const Column& column, T& out) {
    if (status_) status_ = row_.Scan(column, out);
    return *this;
  }
  util::Status Finish() const { return status_; }

 private:
  const Row& row_;
  util::Status status_;
};

}  // namespace orlane::database::pg
