#pragma once
// The one failure type of the system: the text that callers and clients see, whether the
// failure came from the network (agents are marked offline only then), and for database
// failures the server's own fields, which the API hands out as "innerError".

#include <optional>
#include <string>
#include <utility>

namespace orlane::util {

// The fields a PostgreSQL server sends with an error; empty when the server did not send one.
struct DatabaseErrorFields {
  std::string severity;
  std::string code;
  std::string message;
  std::string detail;
  std::string hint;
  std::string position;
  std::string where;
  std::string schema;
  std::string table;
  std::string column;
  std::string constraint;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, bool network = false) : message_(std::move(message)), network_(network) {}

  static Error Network(std::string message) { return Error(std::move(message), true); }
  static Error Database(std::string message, DatabaseErrorFields fields) {
    Error e(std::move(message));
    e.database_ = std::move(fields);
    return e;
  }

  // The text shown to callers, clients and the log.
  const std::string& Message() const { return message_; }
  // True when the failure happened while connecting to, writing to or reading from a peer.
  bool IsNetwork() const { return network_; }
  // Present only for errors reported by the database server.
  const std::optional<DatabaseErrorFields>& DatabaseFields() const { return database_; }

  // A new error whose text is prefix + ": " + this text; keeps the other properties.
  Error Wrap(std::string_view prefix) const {
    Error e = *this;
    e.message_ = std::string(prefix) + ": " + message_;
    return e;
  }

 private:
  std::string message_;
  bool network_ = false;
  std::optional<DatabaseErrorFields> database_;
};

}  // namespace orlane::util
