/*
 * Looks up values in a libpq result by column name and converts their text to C++ types.
 * ColumnIndex resolves a name to an index, Value turns a missing column or a NULL into an error,
 * and the Scan overloads here parse the text it returns, leaving the output untouched on failure.
 * Scans by name go through Find to the scans by Column. A Row holds a bare pointer to its
 * QueryResult, and returned views point into libpq's memory, so neither may be used after the
 * result is gone.
 */
#include "database/pg/result.h"

#include <strings.h>

#include <charconv>
#include <cstring>

#include "util/time.h"

namespace orlane::database::pg {

// Copies share the one PGresult, and PQclear runs when the last copy goes. PQclear accepts null,
// so a null result needs no special case.
QueryResult::QueryResult(PGresult* result) : result_(result, PQclear) {}

int QueryResult::RowCount() const { return result_ ? PQntuples(result_.get()) : 0; }
int QueryResult::ColumnCount() const { return result_ ? PQnfields(result_.get()) : 0; }

std::int64_t QueryResult::AffectedRows() const {
  if (!result_) return 0;
  const char* tuples = PQcmdTuples(result_.get());
  std::int64_t n = 0;
  // For a command without a row count libpq returns an empty string; the parse then fails and n
  // stays 0.
  std::from_chars(tuples, tuples + std::strlen(tuples), n);
  return n;
}

std::string_view QueryResult::Command() const {
  if (!result_) return {};
  std::string_view status = PQcmdStatus(result_.get());
  // "INSERT 0 5" gives "INSERT". A tag without a space, such as "BEGIN", is kept whole, because
  // find returns npos.
  return status.substr(0, status.find(' '));
}

// Two passes let an exact match win over an earlier column that differs in case: with columns "ID"
// and "id", asking for "id" gives 1, asking for "Id" gives 0. Among equal names the first wins.
int QueryResult::ColumnIndex(std::string_view name) const {
  int count = ColumnCount();
  for (int i = 0; i < count; ++i) {
    const char* column = PQfname(result_.get(), i);
    // The name is a view that may lack a terminator, so the comparison is bounded by its size. The
    // terminator check on the column then rejects "id2" when "id" is asked for.
    if (std::strncmp(column, name.data(), name.size()) == 0 && column[name.size()] == '\0') return i;
  }
  for (int i = 0; i < count; ++i) {
    std::string_view column = PQfname(result_.get(), i);
    if (column.size() == name.size() && strncasecmp(column.data(), name.data(), name.size()) == 0) return i;
  }
  return -1;
}

std::string_view QueryResult::ColumnName(int column) const { return PQfname(result_.get(), column); }

Row QueryResult::operator[](int row) const { return Row(this, row); }
QueryResult::Iterator QueryResult::begin() const { return Iterator(this, 0); }
// Without a result RowCount is 0, so begin equals end and a loop over the rows does nothing.
QueryResult::Iterator QueryResult::end() const { return Iterator(this, RowCount()); }

bool Row::Has(std::string_view column) const {
  int index = result_->ColumnIndex(column);
  return index >= 0 && !PQgetisnull(result_->result_.get(), row_, index);
}

bool Row::IsNull(std::string_view column) const { return IsNull(result_->Find(column)); }

// A missing column counts as NULL here, while Scan reports it as an error. A caller that must tell
// the two apart checks column.index first.
bool Row::IsNull(const Column& column) const {
  return column.index < 0 || PQgetisnull(result_->result_.get(), row_, column.index);
}

std::string_view Row::Text(std::string_view column) const {
  int index = result_->ColumnIndex(column);
  if (index < 0) return {};
  PGresult* r = result_->result_.get();
  return std::string_view(PQgetvalue(r, row_, index), PQgetlength(r, row_, index));
}

util::Status Row::MissingColumn(std::string_view column) const {
  return util::Error("missing column \"" + std::string(column) + "\" in result");
}

util::Result<std::string_view> Row::Value(std::string_view column) const { return Value(result_->Find(column)); }

// The index is checked before libpq is asked about the row, since -1 names no column. An empty
// string passes as a value; NULL is an error.
util::Result<std::string_view> Row::Value(const Column& column) const {
  if (column.index < 0) return MissingColumn(column.name).error();
  PGresult* r = result_->result_.get();
  if (PQgetisnull(r, row_, column.index)) {
    return util::Error("cannot read NULL of column \"" + std::string(column.name) + "\" into a non-optional value");
  }
  return std::string_view(PQgetvalue(r, row_, column.index), PQgetlength(r, row_, column.index));
}

namespace {

util::Error Unreadable(std::string_view column, std::string_view text, std::string_view type) {
  return util::Error("cannot read \"" + std::string(text) + "\" of column \"" + std::string(column) + "\" as " +
                     std::string(type));
}

template <class N>
util::Status ScanNumber(util::Result<std::string_view> text, std::string_view column, N& out, std::string_view type) {
  if (!text) return text.error();
  const char* begin = text->data();
  const char* end = begin + text->size();
  // Parsed into a local because from_chars stores 12 for "12x" before the leftover "x" is noticed;
  // out must not see that.
  N value{};
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // The whole text has to be one number in range: "1.5" fails as an integer, "70000" as int16 and
  // "-1" as any unsigned type.
  if (ec != std::errc() || ptr != end) return Unreadable(column, *text, type);
  out = value;
  return {};
}

}  // namespace

util::Status Row::Scan(const Column& column, std::string& out) const {
  auto text = Value(column);
  if (!text) return text.error();
  out.assign(*text);
  return {};
}

util::Status Row::Scan(const Column& column, bool& out) const {
  auto text = Value(column);
  if (!text) return text.error();
  // PostgreSQL prints a boolean as "t" or "f", but as "true" or "false" once it is cast to text,
  // so both spellings are read.
  if (*text == "t" || *text == "true") {
    out = true;
  } else if (*text == "f" || *text == "false") {
    out = false;
  } else {
    return Unreadable(column.name, *text, "boolean");
  }
  return {};
}

util::Status Row::Scan(const Column& c, std::int64_t& out) const { return ScanNumber(Value(c), c.name, out, "int64"); }
util::Status Row::Scan(const Column& c, std::int32_t& out) const { return ScanNumber(Value(c), c.name, out, "int32"); }
util::Status Row::Scan(const Column& c, std::int16_t& out) const { return ScanNumber(Value(c), c.name, out, "int16"); }
util::Status Row::Scan(const Column& c, std::uint64_t& out) const {
  return ScanNumber(Value(c), c.name, out, "uint64");
}
util::Status Row::Scan(const Column& c, std::uint32_t& out) const {
  return ScanNumber(Value(c), c.name, out, "uint32");
}
util::Status Row::Scan(const Column& c, std::uint16_t& out) const {
  return ScanNumber(Value(c), c.name, out, "uint16");
}
util::Status Row::Scan(const Column& c, float& out) const { return ScanNumber(Value(c), c.name, out, "float32"); }
util::Status Row::Scan(const Column& c, double& out) const { return ScanNumber(Value(c), c.name, out, "float64"); }

// Each of these searches the columns again on every call; the Column built by Find picks the
// overload above that does the conversion.
util::Status Row::Scan(std::string_view c, std::string& out) const { return Scan(result_->Find(c), out); }
util::Status Row::Scan(std::string_view c, bool& out) const { return Scan(result_->Find(c), out); }
util::Status Row::Scan(std::string_view c, std::int64_t& out) const { return Scan(result_->Find(c), out); }
util::Status Row::Scan(std::string_view c, std::int32_t& out) const { return Scan(result_->Find(c), out); }
util::Status Row::Scan(std::string_view c, std::int16_t& out) const { return Scan(result_->Find(c), out); }
util::Status Row::Scan(std::string_view c, std::uint64_t& out) const { return Scan(result_->Find(c), out); }
util::Status Row::Scan(std::string_view c, std::uint32_t& out) const { return Scan(result_->Find(c), out); }
util::Status Row::Scan(std::string_view c, std::uint16_t& out) const { return Scan(result_->Find(c), out); }
util::Status Row::Scan(std::string_view c, float& out) const { return Scan(result_->Find(c), out); }
util::Status Row::Scan(std::string_view c, double& out) const { return Scan(result_->Find(c), out); }

util::Status Row::Scan(const Column& column, std::chrono::system_clock::time_point& out) const {
  auto text = Value(column);
  if (!text) return text.error();
  auto parsed = util::ParseTime(*text);
  // The parser's own error is replaced by one that names the column and quotes the text, as for
  // the other types.
  if (!parsed) return Unreadable(column.name, *text, "time");
  out = *parsed;
  return {};
}
util::Status Row::Scan(std::string_view c, std::chrono::system_clock::time_point& out) const {
  return Scan(result_->Find(c), out);
}

}  // namespace orlane::database::pg
