#pragma once
// Text that PostgreSQL cannot store. Its text type holds no NUL byte, and libpq hands
// parameters on as C strings, so a value with a NUL would be cut short there without a word:
// such a statement is refused before it is sent.

#include "database/pg/params.h"
#include "util/error.h"
#include "util/result.h"

namespace orlane::database::pg {

// Fails when a parameter holds a NUL byte, with the error the database gives for bytes its
// encoding refuses: SQLSTATE 22021, "ERROR: invalid byte sequence for encoding "UTF8": 0x00
// (SQLSTATE 22021)". Nothing has been sent then; the connection stays usable.
util::Status CheckParams(const Params& params);

// True for an error the database (or CheckParams) gives for text it cannot store: a NUL byte
// (also written as \u0000 in JSON that a statement turns into text), or bytes its encoding
// refuses. Such text came from outside: bad input, not a server fault.
bool IsUnstorableText(const util::Error& error);

}  // namespace orlane::database::pg
