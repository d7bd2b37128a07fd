/*
 * "/docs/api" passes the catch-all's test too, so the documentation routes are registered before
 * it.
 */
#include "web/router.h"

#include "web/api_docs.h"
#include "web/index.h"

namespace orlane::web {

void SetupWebRouter(http::Router& router) {
  RegisterApiDocs(router);
  router.HandleIf(
      [](const http::Request& req) { return !req.Path().starts_with("/api") && !req.Path().starts_with("/static"); },
      IndexPage(), "/*");
}

}  // namespace orlane::web
