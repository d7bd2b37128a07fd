#pragma once
// The web page's place in the router.

#include "http/router.h"

namespace orlane::web {

// Adds the API description and its page (RegisterApiDocs, api_docs.h), then the catch-all route
// of the web page: every other request, of any method, whose path begins neither with "/api" nor
// with "/static" is answered by IndexPage(). Register them after the static files and the API
// routes.
void SetupWebRouter(http::Router& router);

}  // namespace orlane::web
