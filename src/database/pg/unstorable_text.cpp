/*
 * Refuses parameters that hold a NUL byte by building, without asking the server, an error with
 * the same fields as the database's own, and recognises such errors by their SQLSTATE alone,
 * whichever side made them.
 */
#include "database/pg/unstorable_text.h"

#include <algorithm>
#include <string_view>

namespace orlane::database::pg {

namespace {

constexpr std::string_view kCharacterNotInRepertoire = "22021";
// "unsupported Unicode escape sequence": a \u0000 inside JSON text that is turned into text.
constexpr std::string_view kUntranslatableCharacter = "22P05";

}  // namespace

util::Status CheckParams(const Params& params) {
  // A parameter without a value is tested before it is dereferenced and passes; an empty string
  // passes too, as it holds no byte.
  bool nul =
      std::any_of(params.begin(), params.end(), [](const Param& p) { return p && p->find('\0') != std::string::npos; });
  if (!nul) return {};
  util::DatabaseErrorFields fields;
  fields.severity = "ERROR";
  fields.code = std::string(kCharacterNotInRepertoire);
  fields.message = "invalid byte sequence for encoding \"UTF8\": 0x00";
  std::string message = fields.severity + ": " + fields.message + " (SQLSTATE " + fields.code + ")";
  return util::Error::Database(std::move(message), std::move(fields));
}

bool IsUnstorableText(const util::Error& error) {
  const auto& fields = error.DatabaseFields();
  return fields && (fields->code == kCharacterNotInRepertoire || fields->code == kUntranslatableCharacter);
}

}  // namespace orlane::database::pg
