/*
 * Marks an answer uncacheable, replacing earlier fields of these names.
 */
#include "http/no_store.h"

namespace orlane::http {

void SetNoStoreHeaders(HeaderMap& headers) {
  headers.Set("Cache-Control", "no-store");
  headers.Set("X-Content-Type-Options", "nosniff");
}

}  // namespace orlane::http
