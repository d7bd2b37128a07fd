#pragma once
// Column lists, inserts and row readers derived from a record's field description
// (util/fields.h): the stored fields of a record, in field order, are its columns.
//
//   const std::string kSelectPartitions =
//       "select " + pg::ColumnList<Partition>() + " from partitions where server_id = $1";
//   ...
//   co_return MapRows<Partition>(*result, pg::RecordColumns<Partition>(*result));

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "database/pg/params.h"
#include "database/pg/result.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::database::pg {

// Which stored columns of a record a list names.
enum class Columns {
  All,       // every stored field
  Inserted,  // the stored fields that the database does not generate (see util::FieldGenerated)
};

// The column's name without the quotes it may need in SQL.
constexpr std::string_view ColumnName(std::string_view column) {
  if (column.size() >= 2 && column.front() == '"' && column.back() == '"') return column.substr(1, column.size() - 2);
  return column;
}

template <class Field>
constexpr bool IsColumnOf(const Field& field, Columns which) {
  return which == Columns::All || !field.Has(util::FieldGenerated);
}

// The stored columns of T, comma-separated ("id, name, size"); each is prefixed with "alias."
// when alias is given. Columns that need quoting in SQL ("timestamp") come quoted.
template <util::Described T>
std::string ColumnList(std::string_view alias = {}, Columns which = Columns::All) {
  std::string out;
  util::ForEachField<T>([&](const auto& field) {
    if constexpr (std::decay_t<decltype(field)>::kHasColumn) {
      if (!IsColumnOf(field, which)) return;
      if (!out.empty()) out += ", ";
      if (!alias.empty()) out.append(alias).push_back('.');
      out += field.column;
    }
  });
  return out;
}

// "insert into <table> (<columns>) values ($1, ...)" over the stored columns of T that the
// database does not generate, followed by suffix (" returning id", say). InsertParams gives the
// parameters in the same order.
template <util::Described T>
std::string InsertStatement(std::string_view table, std::string_view suffix = {}) {
  std::string values;
  int count = 0;
  util::ForEachField<T>([&](const auto& field) {
    if constexpr (std::decay_t<decltype(field)>::kHasColumn) {
      if (!IsColumnOf(field, Columns::Inserted)) return;
      ++count;
      values += count > 1 ? ", $" : "$";
      values += std::to_string(count);
    }
  });
  std::string sql = "insert into ";
  sql.append(table).append(" (").append(ColumnList<T>({}, Columns::Inserted)).append(") values (").append(values);
  return sql.append(")").append(suffix);
}

template <util::Described T>
Params InsertParams(const T& record) {
  Params params;
  util::ForEachField<T>([&](const auto& field) {
    if constexpr (std::decay_t<decltype(field)>::kHasColumn) {
      if (IsColumnOf(field, Columns::Inserted)) params.push_back(ToParam(record.*field.member));
    }
  });
  return params;
}

// The inserted columns of the record, but those named in left_out, as members of the JSON object
// the caller opened, named after their columns.
template <util::Described T>
void WriteColumnMembers(util::JsonWriter& w, const T& record, std::initializer_list<std::string_view> left_out = {}) {
  util::ForEachField<T>([&](const auto& field) {
    if constexpr (std::decay_t<decltype(field)>::kHasColumn) {
      const std::string_view name = ColumnName(field.column);
      if (!IsColumnOf(field, Columns::Inserted) || std::find(left_out.begin(), left_out.end(), name) != left_out.end())
        return;
      w.Field(name, record.*field.member);
    }
  });
}

// The records as one JSON array of objects (WriteColumnMembers), in list order, for a statement
// that takes a whole list in one parameter (json_to_recordset, jsonb_populate_record); left_out
// names the columns that the statement sets from parameters of its own.
template <util::Described T>
std::string RowsAsJson(const std::vector<T>& records, std::initializer_list<std::string_view> left_out = {}) {
  util::JsonWriter w;
  w.BeginArray();
  for (const T& record : records) {
    w.BeginObject();
    WriteColumnMembers(w, record, left_out);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// The stored columns of T found once in one result, for reading its rows into records. A column
// the result lacks fails the read of every row (as Row::Scan does). Copyable; valid while the
// result exists.
template <util::Described T>
class RecordColumns {
 public:
  explicit RecordColumns(const QueryResult& result) {
    std::size_t i = 0;
    util::ForEachField<T>([&](const auto& field) {
      if constexpr (std::decay_t<decltype(field)>::kHasColumn) columns_[i] = result.Find(ColumnName(field.column));
      ++i;
    });
  }

  // Reads every stored field of the row into record (a NULL of a FieldEmptyWhenNull column as
  // the empty value); the fields that are not stored keep their values. The first failure is
  // returned; the fields after it are left as they were.
  util::Status operator()(const Row& row, T& record) const {
    util::Status status;
    std::size_t i = 0;
    util::ForEachField<T>([&](const auto& field) {
      const Column& column = columns_[i++];
      if constexpr (std::decay_t<decltype(field)>::kHasColumn) {
        if (!status) return;
        auto& member = record.*field.member;
        if (field.Has(util::FieldEmptyWhenNull) && column.index >= 0 && row.IsNull(column)) {
          member = {};
          return;
        }
        status = row.Scan(column, member);
      }
    });
    return status;
  }

 private:
  std::array<Column, util::kFieldCount<T>> columns_{};
};

}  // namespace orlane::database::pg
