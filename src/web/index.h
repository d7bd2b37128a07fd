#pragma once
// The web interface's single HTML page.

#include <string_view>

#include "http/router.h"

namespace orlane::web {

// Answers with the page rendered from the built-in template "index.html": status 200, HTML, with
// the header fields of SetPageHeaders (page_policy.h) for a new script nonce, which the template
// gets as Nonce for its inline scripts. The template is parsed on every request; the values
// OidcFrontendClientId, OidcDomain and QuilletRepositoryUrl come from OIDC_FRONTEND_CLIENT_ID,
// OIDC_DOMAIN and QUILLET_REPOSITORY_URL (the package repository that distributes the agent; ""
// when unset), read at each request and escaped as JavaScript string contents (safe in HTML text
// too). A template that does not parse answers 500 with the parser's message as plain text.
http::Handler IndexPage();

// The same over a template given as text (for tests and other pages).
http::Handler IndexPageFromTemplate(std::string_view template_text);

// `text` escaped for the inside of a JavaScript string literal in an HTML script element: "\",
// quotes, "<", ">", "&", control characters and the line separators become escapes.
std::string EscapeJavaScriptString(std::string_view text);

}  // namespace orlane::web
