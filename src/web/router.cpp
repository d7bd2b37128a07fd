#include "web/router.h"

#include "web/index.h"

namespace orlane::web {

void SetupWebRouter(http::Router& router) {
  router.HandleIf(
      [](const http::Request& req) { return !req.Path().starts_with("/api") && !req.Path().starts_with("/static"); },
      IndexPage(), "/*");
}

}  // namespace orlane::web
