#pragma once
// The header fields of an answer that browsers must neither keep nor read as anything else.

#include "http/header_map.h"

namespace orlane::http {

// Sets "Cache-Control: no-store" and "X-Content-Type-Options: nosniff": the answer (a token, a
// key, the fleet, a refusal) is not stored by any cache and is read only as its content type.
void SetNoStoreHeaders(HeaderMap& headers);

}  // namespace orlane::http
