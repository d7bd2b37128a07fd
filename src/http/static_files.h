#pragma once
// The static file handler: serves a FileTree under a URL prefix the way an ordinary file server
// does.

#include <memory>
#include <string>

#include "http/file_tree.h"
#include "http/router.h"

namespace orlane::http {

// Answers GET and HEAD requests whose path starts with `urlPrefix` (which ends with "/") from
// `tree`: "<prefix>css/page.css" is the tree's "css/page.css".
// - Every answer, including 404, carries "Service-Worker-Allowed: /", "X-Content-Type-Options:
//   nosniff", "X-Frame-Options: DENY" and a Content-Security-Policy that lets a file opened as a
//   page load nothing but inline styles, in no frame.
// - Content type from the file name; "Last-Modified", "ETag" and "Accept-Ranges: bytes".
// - Conditional requests (If-Match, If-Unmodified-Since -> 412; If-None-Match,
//   If-Modified-Since -> 304) and byte ranges (206, multipart for several ranges, 416, If-Range).
// - A directory answers with an HTML listing of its entries; a directory path without the
//   trailing "/" is redirected (301) to the form with it, a file path with one to the form
//   without it.
// - Missing files, "." or ".." segments and paths leaving the tree answer 404; other methods 405.
Handler StaticFileHandler(std::shared_ptr<const FileTree> tree, std::string url_prefix);

// Registers StaticFileHandler for "/static/" on `router`. The tree is chosen now: the working
// directory's "static" directory when ENV is exactly "dev", the built-in tree otherwise.
void RegisterStaticFiles(Router& router);

}  // namespace orlane::http
