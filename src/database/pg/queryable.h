#pragma once
// What can run statements: the pool (each call on its own pooled connection) and a
// transaction (every call on the transaction's connection). Store operations that may run
// inside or outside a transaction take a Queryable&.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "database/pg/params.h"
#include "database/pg/result.h"
#include "util/result.h"

namespace orlane::database::pg {

namespace asio = boost::asio;

class Queryable {
 public:
  virtual ~Queryable() = default;

  // Runs one statement with positional parameters ($1, $2, ...), each converted by ToParam.
  // Success: the rows (if any). Errors: the server's error with its fields in
  // Error::DatabaseFields(), or a connection failure.
  template <class... Args>
  asio::awaitable<util::Result<QueryResult>> Query(std::string_view sql, const Args&... args) {
    return QueryParams(std::string(sql), Params{ToParam(args)...});
  }

  virtual asio::awaitable<util::Result<QueryResult>> QueryParams(std::string sql, Params params) = 0;

  // Runs a script of one or more statements, without parameters, through the simple query
  // protocol. Stops at the first failing statement and returns its error.
  virtual asio::awaitable<util::Status> Execute(std::string script) = 0;
};

}  // namespace orlane::database::pg
