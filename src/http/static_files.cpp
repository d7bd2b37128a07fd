/*
 * Answers requests for files and directory listings out of a FileTree. The handler sets the common
 * header fields, checks prefix and method, cuts the prefix off and opens the rest in the tree only
 * when each of its segments is an ordinary name. What it finds then leads to a redirect, a listing
 * or the file itself. For a file the preconditions are decided first, then the ranges, and only
 * then is the whole content sent. The helpers keep no state between requests, apart from one
 * random generator per thread.
 */
#include "http/static_files.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

#include "http/url_codec.h"
#include "util/env.h"

namespace orlane::http {

namespace {

// ---- dates ----------------------------------------------------------------------------------

// The three date forms HTTP allows; nothing for anything else.
std::optional<int64_t> ParseHttpDate(std::string_view text) {
  // Tried in order. Each form must match the text to its end, so trailing characters make a date
  // unreadable.
  static constexpr const char* kFormats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // Sun, 06 Nov 1994 08:49:37 GMT
      "%A, %d-%b-%y %H:%M:%S GMT",  // Sunday, 06-Nov-94 08:49:37 GMT
      "%a %b %e %H:%M:%S %Y",       // Sun Nov  6 08:49:37 1994
  };
  if (text.empty()) return std::nullopt;
  // strptime needs a NUL-terminated string, which a string_view does not promise.
  std::string copy(text);
  for (const char* format : kFormats) {
    std::tm parts{};
    const char* end = strptime(copy.c_str(), format, &parts);
    // timegm reads the fields as UTC, so the server's time zone does not shift the result.
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(timegm(&parts));
  }
  return std::nullopt;
}

// ---- entity tags ----------------------------------------------------------------------------

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls visit(tag) for each entity tag of a comma-separated list ("*" included as is).
template <class Visit>
bool AnyTag(std::string_view list, Visit visit) {
  // Stops at the first tag that visit accepts. Empty elements are skipped, so "a,,b" visits "a"
  // and "b".
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view tag = TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!tag.empty() && visit(tag)) return true;
  }
  return false;
}

// Drops the weak marker: W/"x" and "x" both give "x" with its quotes.
std::string_view Opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

// A weak tag on either side never matches here, not even an identical one, because weak tags do
// not promise equal bytes. A file without a tag matches nothing.
bool StrongMatch(std::string_view a, std::string_view b) {
  return !a.empty() && !a.starts_with("W/") && !b.starts_with("W/") && a == b;
}

bool WeakMatch(std::string_view a, std::string_view b) { return !a.empty() && Opaque(a) == Opaque(b); }

// ---- preconditions --------------------------------------------------------------------------

enum class Precondition { Proceed, NotModified, Failed };

// Each tag field takes precedence over its date field: If-Unmodified-Since counts only without
// If-Match, and If-Modified-Since only without If-None-Match. A date that cannot be parsed is
// ignored, and so are both date fields when the file has no modification time (0 or less).
Precondition CheckPreconditions(const Request& req, const TreeFile& file) {
  bool get_or_head = req.Method() == "GET" || req.Method() == "HEAD";
  int64_t modified = file.modified_unix_seconds;

  if (auto if_match = req.Header("If-Match"); !if_match.empty()) {
    // "*" matches even a file without an entity tag, since the file was found.
    bool matched = AnyTag(if_match, [&](std::string_view tag) { return tag == "*" || StrongMatch(file.etag, tag); });
    if (!matched) return Precondition::Failed;
  } else if (auto since = ParseHttpDate(req.Header("If-Unmodified-Since")); since && modified > 0) {
    if (modified > *since) return Precondition::Failed;
  }

  if (auto if_none_match = req.Header("If-None-Match"); !if_none_match.empty()) {
    bool matched = AnyTag(if_none_match, [&](std::string_view tag) { return tag == "*" || WeakMatch(file.etag, tag); });
    if (matched) return get_or_head ? Precondition::NotModified : Precondition::Failed;
  } else if (auto since = ParseHttpDate(req.Header("If-Modified-Since")); since && get_or_head && modified > 0) {
    // Equal times count as unmodified: a client that sends back the Last-Modified it was given
    // gets 304.
    if (modified <= *since) return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

// True when a Range header may be honoured: no If-Range, or one that still matches the file.
bool RangeStillValid(const Request& req, const TreeFile& file) {
  std::string_view if_range = TrimSpace(req.Header("If-Range"));
  if (if_range.empty()) return true;
  // A leading quote or W/ marks an entity tag; anything else is read as a date. A weak tag
  // therefore fails, and the whole file is sent.
  if (if_range.starts_with('"') || if_range.starts_with("W/")) return StrongMatch(file.etag, if_range);
  auto date = ParseHttpDate(if_range);
  // Must be the very same second; unlike in If-Modified-Since, a later date does not count.
  return date && file.modified_unix_seconds > 0 && *date == file.modified_unix_seconds;
}

// ---- ranges ---------------------------------------------------------------------------------

struct ByteRange {
  // A range that ParseRanges returns has a length of at least 1 and ends within the body, so start
  // + length <= size.
  size_t start = 0;
  size_t length = 0;
};

// Both errors lead to 416. NoOverlap means that the syntax was fine but no range touches the body.
enum class RangeError { None, Invalid, NoOverlap };

// Accepts digits only: "", "+5", "5x" and a number too large for size_t all give nothing.
std::optional<size_t> ParseSize(std::string_view text) {
  size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Parses "bytes=0-9,20-,-5" against a body of `size` bytes.
std::vector<ByteRange> ParseRanges(std::string_view header, size_t size, RangeError& error) {
  // A syntax error anywhere discards the whole header, while a range outside the body is merely
  // dropped as long as another one remains. The order of the ranges is kept, and overlapping ones
  // are not merged.
  std::vector<ByteRange> ranges;
  error = RangeError::None;
  if (!header.starts_with("bytes=")) {
    error = RangeError::Invalid;
    return {};
  }
  bool no_overlap = false;
  std::string_view list = header.substr(6);
  for (size_t pos = 0; pos <= list.size();) {
    // Without a further comma this is the end of the list; pos then becomes size + 1 and ends the
    // loop.
    size_t comma = std::min(list.find(',', pos), list.size());
    std::string_view spec = TrimSpace(list.substr(pos, comma - pos));
    pos = comma + 1;
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) {
      error = RangeError::Invalid;
      return {};
    }
    std::string_view first = TrimSpace(spec.substr(0, dash));
    std::string_view last = TrimSpace(spec.substr(dash + 1));
    ByteRange range;
    // No first number means a suffix: "-5" asks for the last 5 bytes. With a size of 100 that is
    // start 95, length 5.
    if (first.empty()) {
      auto suffix = ParseSize(last);
      if (!suffix) {
        error = RangeError::Invalid;
        return {};
      }
      if (*suffix == 0) {
        no_overlap = true;
        continue;
      }
      // A suffix longer than the body means all of it, and the cap keeps the subtraction below
      // from wrapping around.
      range.length = std::min(*suffix, size);
      range.start = size - range.length;
      // Only an empty body gets here, as a suffix of 0 was handled above.
      if (range.length == 0) {
        no_overlap = true;
        continue;
      }
    } else {
      auto start = ParseSize(first);
      if (!start) {
        error = RangeError::Invalid;
        return {};
      }
      // Also keeps size - 1 below from wrapping, because with size 0 every start ends here.
      if (*start >= size) {
        no_overlap = true;
        continue;
      }
      range.start = *start;
      if (last.empty()) {
        range.length = size - range.start;
      } else {
        auto end = ParseSize(last);
        if (!end || *end < *start) {
          error = RangeError::Invalid;
          return {};
        }
        // The last position is inclusive and capped to the body: "90-200" of 100 bytes gives 99 -
        // 90 + 1 = 10.
        range.length = std::min(*end, size - 1) - range.start + 1;
      }
    }
    ranges.push_back(range);
  }
  // A list with no usable element at all, such as "bytes=" or "bytes=,", counts as Invalid.
  if (ranges.empty()) error = no_overlap ? RangeError::NoOverlap : RangeError::Invalid;
  return ranges;
}

// The end is inclusive: start 0 and length 10 of 100 give "bytes 0-9/100". The length must not be
// 0.
std::string ContentRange(const ByteRange& range, size_t size) {
  return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) + "/" +
         std::to_string(size);
}

// Gives 30 hex digits, one from the low four bits of each number drawn. The generator is seeded
// once per thread, so it needs no lock.
std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string boundary(30, '0');
  for (char& c : boundary) c = kHex[generator() & 15];
  return boundary;
}

// ---- answers --------------------------------------------------------------------------------

std::string HtmlEscape(std::string_view text) {
  // Quotes are escaped too, because Listing puts the result inside an href attribute.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The link is first escaped as a URL path and then as HTML. The visible name gets the HTML step
// only, so that it reads as it is.
std::string Listing(const std::vector<TreeEntry>& entries) {
  std::string html = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& entry : entries) {
    std::string name = entry.name + (entry.directory ? "/" : "");
    std::string href = EscapePath(name);
    // A name like "a:b" would read as a URL scheme.
    if (name.find(':') != std::string::npos) href = "./" + href;
    html += "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  html += "</pre>\n";
  return html;
}

// The query is appended in its raw form, so a redirect passes it on without decoding or encoding
// it again.
std::string WithQuery(std::string location, const Request& req) {
  if (!req.RawQuery().empty()) {
    location += '?';
    location += req.RawQuery();
  }
  return location;
}

boost::asio::awaitable<void> ServeDirectory(const Request& req, ResponseWriter& w, const FileTree& tree,
                                            std::string_view path, const TreeFile& directory) {
  // Without a known modification time the listing is always sent, and without Last-Modified.
  if (directory.modified_unix_seconds > 0) {
    if (auto since = ParseHttpDate(req.Header("If-Modified-Since"));
        since && directory.modified_unix_seconds <= *since) {
      w.WriteHeader(304);
      co_return;
    }
    w.Headers().Set("Last-Modified", directory.last_modified);
  }
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  co_await w.Send(200, Listing(tree.List(path)));
}

boost::asio::awaitable<void> ServeFile(const Request& req, ResponseWriter& w, const TreeFile& file) {
  HeaderMap& headers = w.Headers();
  // The validators are set before the preconditions are checked, so that 304 and 412 answers carry
  // them as well.
  if (!file.last_modified.empty()) headers.Set("Last-Modified", file.last_modified);
  if (!file.etag.empty()) headers.Set("ETag", file.etag);
  switch (CheckPreconditions(req, file)) {
    case Precondition::Failed: w.WriteHeader(412); co_return;
    case Precondition::NotModified: w.WriteHeader(304); co_return;
    case Precondition::Proceed: break;
  }

  std::string_view content = file.content;
  size_t size = content.size();
  headers.Set("Content-Type", file.content_type);
  headers.Set("Accept-Ranges", "bytes");

  std::string_view range_header = req.Header("Range");
  // When If-Range no longer matches, the Range field is ignored and the whole file goes out with
  // 200, so a client never joins parts of two versions.
  if (!range_header.empty() && RangeStillValid(req, file)) {
    RangeError error;
    std::vector<ByteRange> ranges = ParseRanges(range_header, size, error);
    if (error != RangeError::None) {
      // The form with "*" tells the client the actual size, so that it can ask again with a range
      // that fits.
      headers.Set("Content-Range", "bytes */" + std::to_string(size));
      co_await SendText(w, 416, error == RangeError::NoOverlap ? "invalid range: failed to overlap" : "invalid range");
      co_return;
    }
    size_t total = 0;
    for (const auto& range : ranges) total += range.length;
    // Ranges that ask for more than the whole file (overlaps) get the whole file instead.
    if (total <= size && ranges.size() == 1) {
      headers.Set("Content-Range", ContentRange(ranges[0], size));
      headers.Set("Content-Length", std::to_string(ranges[0].length));
      w.WriteHeader(206);
      // A view into the file's content, not a copy; `file` belongs to the awaiting handler and
      // lives until this returns.
      co_await w.Write(content.substr(ranges[0].start, ranges[0].length));
      co_return;
    }
    // Several ranges are put together in memory. The check on total bounds the file bytes copied
    // to the size of the file; only the part headers come on top.
    if (total <= size) {
      std::string boundary = RandomBoundary();
      std::string body;
      for (size_t i = 0; i < ranges.size(); ++i) {
        // The line break before a delimiter belongs to the delimiter, not to the part before it;
        // the first one has nothing to end.
        body += i == 0 ? "--" : "\r\n--";
        body += boundary + "\r\nContent-Range: " + ContentRange(ranges[i], size) + "\r\nContent-Type: ";
        body += file.content_type;
        body += "\r\n\r\n";
        body += content.substr(ranges[i].start, ranges[i].length);
      }
      body += "\r\n--" + boundary + "--\r\n";
      headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      headers.Set("Content-Length", std::to_string(body.size()));
      co_await w.Send(206, body);
      co_return;
    }
  }
  headers.Set("Content-Length", file.content_length);
  co_await w.Send(200, content);
}

// True when every segment of `path` is an ordinary name (no "", ".", ".." or NUL byte).
bool PlainRelativePath(std::string_view path) {
  // The empty path is the root of the tree.
  if (path.empty()) return true;
  if (path.find('\0') != std::string_view::npos) return false;
  size_t pos = 0;
  // Includes pos == size, so a path ending in "/" yields an empty last segment and is refused.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    if (segment.empty() || segment == "." || segment == "..") return false;
    pos = slash + 1;
  }
  return true;
}

}  // namespace

Handler StaticFileHandler(std::shared_ptr<const FileTree> tree, std::string url_prefix) {
  // The lambda is a coroutine, so its captures live in the closure and not in the coroutine frame:
  // the Handler must outlive every call still running.
  return [tree = std::move(tree), url_prefix = std::move(url_prefix)](
             Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.Headers().Set("Service-Worker-Allowed", "/");
    // Read only as the type sent, never shown in a frame; a file opened as a page (an SVG, a
    // directory listing) loads and runs nothing.
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    w.Headers().Set("X-Frame-Options", "DENY");
    w.Headers().Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
    // The substr below relies on this check: the path is at least as long as the prefix.
    if (!req.Path().starts_with(url_prefix)) {
      co_await SendNotFound(w);
      co_return;
    }
    if (req.Method() != "GET" && req.Method() != "HEAD") {
      w.Headers().Set("Allow", "GET, HEAD");
      co_await SendText(w, 405, "method not allowed");
      co_return;
    }
    std::string_view relative = std::string_view(req.Path()).substr(url_prefix.size());
    bool trailing_slash = relative.empty() || relative.ends_with('/');
    // Takes off a single slash: "css/" opens "css", while "css//" leaves "css/", which
    // PlainRelativePath refuses with a 404.
    std::string_view name = relative.ends_with('/') ? relative.substr(0, relative.size() - 1) : relative;
    std::optional<TreeFile> file;
    if (PlainRelativePath(name)) file = tree->Open(name);
    if (!file) {
      co_await SendNotFound(w);
      co_return;
    }
    // The bare prefix counts as having its slash, so the root is listed and not redirected.
    if (file->directory && !trailing_slash) {
      co_await SendRedirect(w, 301, WithQuery(EscapePath(req.Path() + "/"), req));
    } else if (file->directory) {
      co_await ServeDirectory(req, w, *tree, name, *file);
    } else if (trailing_slash) {
      co_await SendRedirect(w, 301, WithQuery(EscapePath(req.Path().substr(0, req.Path().size() - 1)), req));
    } else {
      co_await ServeFile(req, w, *file);
    }
  };
}

void RegisterStaticFiles(Router& router) {
  auto tree = util::IsDevMode() ? DirectoryTree("static") : EmbeddedStaticTree();
  // Both prefixes must agree, because the handler cuts its own one off and answers 404 to paths
  // outside it.
  router.HandlePrefix("/static/", StaticFileHandler(std::move(tree), "/static/"));
}

}  // namespace orlane::http
