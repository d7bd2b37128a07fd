#pragma once
// The API description (docs/openapi.yaml, built into the program) and the page that shows it.

#include <string>

#include "http/router.h"

namespace orlane::web {

// Where the page and the document are served; outside "/api", so that no token is asked for.
inline constexpr const char* kApiDocsPagePath = "/docs/api";
inline constexpr const char* kApiDocumentPath = "/docs/api/openapi.yaml";

// The page's policy, stricter than the web interface's: scripts and style sheets only from this
// server (no inline script, no nonce, no evaluation, no <style> element or style attribute in
// markup; the renderer sets its styles through the DOM), images from this server and as data: URLs
// (the renderer's icons), connections only to this server (the document, and the calls of "Try it
// out"), no fonts, frames, plug-ins, <base> or forms.
std::string ApiDocsPolicy();

// Answers with the page of the built-in template "api-docs.html" (Swagger UI from /static/lib/,
// started by /static/js/api-docs/start.js): 200, HTML, ApiDocsPolicy(), "X-Frame-Options: DENY",
// "Referrer-Policy: same-origin" and "X-Content-Type-Options: nosniff". The page holds nothing
// secret: a token given to "Try it out" stays in the browser's memory.
http::Handler ApiDocsPage();

// Answers with the built-in API description: 200, "application/yaml", "X-Content-Type-Options:
// nosniff" and a policy that lets it run nothing when opened as a page.
http::Handler ApiDocument();

// Registers GET kApiDocsPagePath (ApiDocsPage) and GET kApiDocumentPath (ApiDocument).
void RegisterApiDocs(http::Router& router);

}  // namespace orlane::web
