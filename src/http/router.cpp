/*
 * Finds the handler for a request in a tree of routers and runs it inside the steps of the routers
 * on the way. Registration only appends entries; the first Dispatch() calls Compose(), which
 * builds a finished handler and a metrics object for each route in the tree. After that Match()
 * walks the entries in order, passing its position in the path down to sub-routers, and yields a
 * pointer to the composed handler. Matching changes only the request, so threads can share the
 * tree as long as nobody registers anything after the first Dispatch().
 */
#include "http/router.h"

#include <stdexcept>

#include "http/metrics.h"
#include "http/no_store.h"
#include "http/url_codec.h"

namespace orlane::http {

// A literal run of a template, or a "{name}" variable.
struct Router::Segment {
  bool variable = false;
  std::string text;  // the literal characters, or the variable's name
};

// Which fields count depends on `kind`: a sub-router entry uses only `sub`, whose prefix_ holds
// the template, and a predicate entry has no pattern.
struct Router::Entry {
  enum class Kind { Route, SubRouter, Prefix, Predicate };
  Kind kind = Kind::Route;
  std::string method;
  std::vector<Segment> pattern;
  std::unique_ptr<Router> sub;
  RequestPredicate predicate;
  Handler handler;
  // `handler` wrapped in the body read and the steps. Empty until Compose() has run.
  Handler composed;
  // The label of predicate routes; the others are labelled by their template.
  std::string route_label;
  // Match() gives the raw pointer to the request, so the object must stay in place while requests
  // run.
  std::unique_ptr<RouteMetrics> metrics;
  // False for a handler that hands the request to another router, whose route reads the body.
  bool reads_body = true;
  // The router a prefix handler hands requests to, when it is to be listed (ForEachRoute).
  const Router* listed_inner = nullptr;
};

// Defined here because Entry and Segment are incomplete in the header, and destroying the vectors
// of them needs the full types.
Router::Router() = default;
Router::~Router() = default;

namespace {

// Matches `pattern` at `pos` of `path`, recording variables in `req`. With `whole` the pattern
// must end exactly at the end of the path. Advances `pos` on success.
template <class SegmentList>
bool MatchPattern(const SegmentList& pattern, std::string_view path, size_t& pos, Request& req, bool whole) {
  // Works on a copy so that a failed match leaves `pos` alone. Variables recorded before the
  // failure do stay in `req`; Match() removes them.
  size_t at = pos;
  for (const auto& segment : pattern) {
    if (!segment.variable) {
      if (path.substr(at).substr(0, segment.text.size()) != segment.text) return false;
      at += segment.text.size();
      continue;
    }
    // A variable takes everything up to the next "/". For "/api/server/{machineId}" on
    // "/api/server/m1/firewall" the literal ends at 12 and the variable "m1" at 14, so a
    // sub-router goes on with "/firewall".
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end == at) return false;
    req.SetPathVar(segment.text, std::string(path.substr(at, end - at)));
    at = end;
  }
  if (whole && at != path.size()) return false;
  pos = at;
  return true;
}

// True when CleanPath(path) would return `path` unchanged: it starts with "/", and no segment
// but the last is empty, and none is "." or "..".
bool IsClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (size_t pos = 1;;) {
    size_t slash = path.find('/', pos);
    std::string_view segment = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // The order of these tests matters. Dot segments are refused even at the end, as in "/a/..",
    // whereas an empty segment is fine there: "/a/" is clean, "/a//b" is not.
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (segment.empty()) return false;
    pos = slash + 1;
  }
}

// Reads the request body, then runs `handler`; a body that cannot be read has been answered.
Handler ReadingBodyFirst(Handler handler) {
  // A lambda coroutine reads its captures from the closure, not from its own frame. The closure
  // has to outlive the running request, which holds because Compose() stores it in the entry.
  return [handler = std::move(handler)](Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
    if (req.BodyPending() && !co_await req.ReadBody(w)) co_return;
    co_await handler(req, w);
  };
}

boost::asio::awaitable<void> RedirectToCleanPath(Request& req, ResponseWriter& w) {
  std::string location = EscapePath(CleanPath(req.Path()));
  if (!req.RawQuery().empty()) {
    location += '?';
    location += req.RawQuery();
  }
  // Clients may cache a 301 by default, hence the explicit headers.
  SetNoStoreHeaders(w.Headers());
  co_await SendRedirect(w, 301, location);
}

boost::asio::awaitable<void> AnswerMethodNotAllowed(ResponseWriter& w) {
  w.WriteHeader(405);
  // Makes the function a coroutine; the status is therefore set when the result is awaited, not at
  // the call.
  co_return;
}

boost::asio::awaitable<void> AnswerNotFound(ResponseWriter& w) { co_await SendNotFound(w); }

}  // namespace

// Steps are applied in Compose(), so a step added after a route still wraps that route.
void Router::Use(Step step) { steps_.push_back(std::move(step)); }

void Router::Handle(std::string method, std::string_view path_template, Handler handler) {
  Entry entry;
  entry.kind = Entry::Kind::Route;
  entry.method = std::move(method);
  // A malformed template throws here, before the entry is stored, and leaves the router as it was.
  entry.pattern = ParseTemplate(path_template);
  entry.handler = std::move(handler);
  entries_.push_back(std::move(entry));
}

Router& Router::Mount(std::string_view prefix_template) {
  Entry entry;
  entry.kind = Entry::Kind::SubRouter;
  entry.sub = std::make_unique<Router>();
  entry.sub->prefix_ = ParseTemplate(prefix_template);
  // The sub-router lives on the heap, so this reference stays valid when entries_ grows and moves
  // its elements.
  Router& sub = *entry.sub;
  entries_.push_back(std::move(entry));
  return sub;
}

void Router::HandlePrefix(std::string_view prefix, Handler handler) {
  Entry entry;
  entry.kind = Entry::Kind::Prefix;
  // Taken literally without ParseTemplate(): a "{" in the prefix matches only a "{" in the path.
  entry.pattern.push_back(Segment{false, std::string(prefix)});
  entry.handler = std::move(handler);
  entries_.push_back(std::move(entry));
}

void Router::HandlePrefixForRouter(std::string_view prefix, Handler handler, const Router* inner) {
  HandlePrefix(prefix, std::move(handler));
  // HandlePrefix() has just appended the entry, so back() is the one to mark.
  entries_.back().reads_body = false;
  entries_.back().listed_inner = inner;
}

void Router::HandleIf(RequestPredicate predicate, Handler handler, std::string route_label) {
  Entry entry;
  entry.kind = Entry::Kind::Predicate;
  entry.route_label = std::move(route_label);
  entry.predicate = std::move(predicate);
  entry.handler = std::move(handler);
  entries_.push_back(std::move(entry));
}

// `outer` lists the routers from the outermost down to this one's parent. Sub-routers are composed
// through their parents, which is why Dispatch() belongs on the outermost router: called on a
// sub-router, it would compose that one again without the outer prefixes and steps.
void Router::Compose(const std::vector<const Router*>& outer) {
  std::vector<const Router*> chain = outer;
  chain.push_back(this);
  for (auto& entry : entries_) {
    if (entry.kind == Entry::Kind::SubRouter) {
      entry.sub->Compose(chain);
      continue;
    }
    std::string route;
    if (entry.kind == Entry::Kind::Predicate) {
      route = entry.route_label;
    } else {
      for (const Router* router : chain) route += TemplateText(router->prefix_);
      route += TemplateText(entry.pattern);
      if (entry.kind == Entry::Kind::Prefix) route += '*';
    }
    entry.metrics = std::make_unique<RouteMetrics>(std::move(route));
    // Wrapped before the steps and so innermost: the body is read only once every step has passed
    // the request on.
    Handler handler = entry.reads_body ? ReadingBodyFirst(entry.handler) : entry.handler;
    // Wrapping runs from the inside out, so both loops go backwards. With steps A, B on the outer
    // router and C on this one, C wraps first, then B, then A, and a request passes A, B, C.
    for (auto router = chain.rbegin(); router != chain.rend(); ++router) {
      for (auto step = (*router)->steps_.rbegin(); step != (*router)->steps_.rend(); ++step) {
        handler = (*step)(std::move(handler));
      }
    }
    entry.composed = std::move(handler);
  }
}

void Router::ForEachRoute(const std::function<void(const ListedRoute&)>& visit) const { ListRoutes("", visit); }

void Router::ListRoutes(const std::string& prefix, const std::function<void(const ListedRoute&)>& visit) const {
  const std::string own = prefix + TemplateText(prefix_);
  for (const auto& entry : entries_) {
    switch (entry.kind) {
      case Entry::Kind::Route: {
        // Held in a local because the visitor receives a view of it.
        const std::string path = own + TemplateText(entry.pattern);
        visit(ListedRoute{ListedRoute::Kind::Route, entry.method, path});
        break;
      }
      case Entry::Kind::SubRouter: entry.sub->ListRoutes(own, visit); break;
      case Entry::Kind::Prefix: {
        if (entry.listed_inner != nullptr) {
          // Starts with an empty prefix, as the inner router's templates are already whole paths.
          entry.listed_inner->ListRoutes("", visit);
          break;
        }
        const std::string path = own + TemplateText(entry.pattern);
        visit(ListedRoute{ListedRoute::Kind::Prefix, "", path});
        break;
      }
      case Entry::Kind::Predicate: visit(ListedRoute{ListedRoute::Kind::Predicate, "", ""}); break;
    }
  }
}

// `offset` is where the part of the path left for this router begins. On success `*handler` points
// into entries_ and the path variables stay in `req`; otherwise the variables added here are gone
// again.
Router::MatchResult Router::Match(Request& req, size_t offset, const Handler** handler) const {
  const std::string& path = req.Path();
  bool method_mismatch = false;
  for (const auto& entry : entries_) {
    size_t vars_before = req.PathVarCount();
    size_t pos = offset;
    switch (entry.kind) {
      case Entry::Kind::Route:
        if (MatchPattern(entry.pattern, path, pos, req, true)) {
          if (entry.method.empty() || entry.method == req.Method()) {
            *handler = &entry.composed;
            req.SetMatchedRoute(entry.metrics.get());
            return MatchResult::Matched;
          }
          // Only noted, because a later entry may still take the request. With GET and then POST
          // on one path, a POST passes the first and matches the second; a DELETE ends as a
          // mismatch unless a later prefix or predicate handler accepts it.
          method_mismatch = true;
        }
        break;
      case Entry::Kind::SubRouter:
        if (MatchPattern(entry.sub->prefix_, path, pos, req, false)) {
          MatchResult inner = entry.sub->Match(req, pos, handler);
          if (inner == MatchResult::Matched) return inner;
          if (inner == MatchResult::MethodMismatch) method_mismatch = true;
        }
        break;
      case Entry::Kind::Prefix:
        if (MatchPattern(entry.pattern, path, pos, req, false)) {
          *handler = &entry.composed;
          req.SetMatchedRoute(entry.metrics.get());
          return MatchResult::Matched;
        }
        break;
      case Entry::Kind::Predicate:
        if (entry.predicate(req)) {
          *handler = &entry.composed;
          req.SetMatchedRoute(entry.metrics.get());
          return MatchResult::Matched;
        }
        break;
    }
    // Drops what this entry recorded, including a sub-router's prefix variables. Otherwise
    // "/a/{x}/b" failing on "/a/1/c" would leave x behind for the next candidate.
    req.TruncatePathVars(vars_before);
  }
  return method_mismatch ? MatchResult::MethodMismatch : MatchResult::None;
}

boost::asio::awaitable<void> Router::Dispatch(Request& req, ResponseWriter& w) {
  // Threads arriving during the first call wait here until the handlers are ready.
  std::call_once(composed_, [this] { Compose({}); });
  // A router that a prefix route hands the request to decides again: its own miss is unmatched.
  req.SetMatchedRoute(nullptr);

  // Checked before matching, so no step runs for an unclean path. CONNECT is exempt because its
  // target is a host and port, not a path to clean.
  if (req.Method() != "CONNECT" && !IsClean(req.Path())) return RedirectToCleanPath(req, w);

  const Handler* handler = nullptr;
  switch (Match(req, 0, &handler)) {
    case MatchResult::Matched: return (*handler)(req, w);
    case MatchResult::MethodMismatch: return AnswerMethodNotAllowed(w);
    case MatchResult::None: break;
  }
  return AnswerNotFound(w);
}

std::string CleanPath(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  size_t pos = 0;
  // `<=` lets the empty segment after a trailing "/" through; at the end `pos` becomes size + 1
  // and the loop stops. "/a/./b/../c/" keeps "a" and "c" and gives "/a/c/".
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so "/../x" becomes "/x" and never climbs
      // above the root.
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    pos = slash + 1;
  }
  // Only appended to: g++ 12 at -O3 reports a false overlapping copy (-Wrestrict) when this
  // string is assigned a literal.
  std::string clean;
  clean.reserve(path.size() + 1);
  for (auto segment : kept) {
    clean += '/';
    clean += segment;
  }
  // One condition for both cases, so "/../" yields a single "/". back() is valid because an empty
  // path returned earlier.
  if (clean.empty() || path.back() == '/') clean += '/';
  return clean;
}

// The reverse of ParseTemplate(): variables get their braces back, so labels and listings show the
// template as registered.
std::string Router::TemplateText(const std::vector<Segment>& segments) {
  std::string text;
  for (const Segment& segment : segments) {
    if (segment.variable) {
      text += '{';
      text += segment.text;
      text += '}';
    } else {
      text += segment.text;
    }
  }
  return text;
}

// Splits "/api/server/{machineId}" into the literal "/api/server/" and the variable "machineId".
// An empty text gives no segments, so a route with the template "" matches exactly its router's
// prefix.
std::vector<Router::Segment> Router::ParseTemplate(std::string_view text) {
  std::vector<Router::Segment> segments;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('{', pos);
    if (open == std::string_view::npos) {
      segments.push_back(Segment{false, std::string(text.substr(pos))});
      break;
    }
    if (open > pos) segments.push_back(Segment{false, std::string(text.substr(pos, open - pos))});
    size_t close = text.find('}', open);
    if (close == std::string_view::npos || close == open + 1) {
      throw std::invalid_argument("bad route template: " + std::string(text));
    }
    // MatchPattern() lets a variable run to the next "/", so text beside one inside a segment
    // could not be matched: "/v{n}" and "/{a}-{b}" are refused. A variable may open the template,
    // as the prefix before it is not known here.
    if (open > 0 && text[open - 1] != '/') {
      throw std::invalid_argument("route variable must fill a whole segment: " + std::string(text));
    }
    if (close + 1 < text.size() && text[close + 1] != '/') {
      throw std::invalid_argument("route variable must fill a whole segment: " + std::string(text));
    }
    segments.push_back(Segment{true, std::string(text.substr(open + 1, close - open - 1))});
    pos = close + 1;
  }
  return segments;
}

}  // namespace orlane::http
