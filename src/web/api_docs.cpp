/*
 * Serves two embedded files, an HTML page and the YAML document it belongs to, as fixed answers.
 * Each handler factory looks its file up once and returns a coroutine that sets the header fields
 * and then sends the bytes. RegisterApiDocs ties both handlers to their GET paths.
 */
#include "web/api_docs.h"

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string_view>

#include "http/embedded_files.h"

namespace orlane::web {

namespace {

// The built-in file at `path` of `files`; "" when there is none (the build always adds both).
std::string_view BuiltInFile(std::span<const http::EmbeddedFile> files, std::string_view path) {
  for (const auto& file : files) {
    if (file.path == path) return file.content;
  }
  return {};
}

}  // namespace

std::string ApiDocsPolicy() {
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

http::Handler ApiDocsPage() {
  // The lookup runs when the handler is made, not per request. The lambda keeps a view and no
  // copy, so the embedded bytes must outlive the handler.
  const std::string_view page = BuiltInFile(http::EmbeddedWebTemplates(), "api-docs.html");
  return [page](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    w.Headers().Set("Content-Security-Policy", ApiDocsPolicy());
    w.Headers().Set("X-Frame-Options", "DENY");
    w.Headers().Set("Referrer-Policy", "same-origin");
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    // The header fields are set before this call, because they go out ahead of the body.
    co_await w.Send(200, page);
  };
}

http::Handler ApiDocument() {
  const std::string_view document = BuiltInFile(http::EmbeddedApiDescription(), "openapi.yaml");
  return [document](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.Headers().Set("Content-Type", "application/yaml");
    w.Headers().Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    co_await w.Send(200, document);
  };
}

void RegisterApiDocs(http::Router& router) {
  router.Handle("GET", kApiDocsPagePath, ApiDocsPage());
  router.Handle("GET", kApiDocumentPath, ApiDocument());
}

}  // namespace orlane::web
