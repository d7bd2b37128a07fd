#pragma once
// File trees built into the program (see cmake/EmbedStatic.cmake).

#include <cstdint>
#include <span>
#include <string_view>

namespace orlane::http {

struct EmbeddedFile {
  std::string_view path;          // relative to the tree's root, "/"-separated: "css/page.css"
  std::string_view content;       // the bytes, valid for the life of the program
  std::string_view etag;          // quoted strong validator derived from the content
  int64_t modified_unix_seconds;  // the file's modification time when it was built in
};

// The web front end's "static/" tree, sorted by path.
std::span<const EmbeddedFile> EmbeddedStaticFiles();
// The server-side page templates of "src/web/tmpl/", sorted by path.
std::span<const EmbeddedFile> EmbeddedWebTemplates();
// The mail templates of "src/mailer/tmpl/", sorted by path.
std::span<const EmbeddedFile> EmbeddedMailTemplates();
// The API description "docs/openapi.yaml", as the one file "openapi.yaml".
std::span<const EmbeddedFile> EmbeddedApiDescription();

}  // namespace orlane::http
