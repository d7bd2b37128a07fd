#pragma once
// One HTTP request as a handler sees it.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "http/header_map.h"

namespace orlane::http {

class ResponseWriter;
class RouteMetrics;

// Where the body of a request comes from. The server reads it from the connection only when
// the request's route asks for it, after the route's steps have let the request through.
class BodySource {
 public:
  // Reads the whole body into `body`. Returns false when that fails; the refusal (too large,
  // too slow, malformed) has then been answered on `w`, or the client is gone and nothing is to
  // be sent.
  virtual boost::asio::awaitable<bool> ReadBody(std::string& body, ResponseWriter& w) = 0;

 protected:
  ~BodySource() = default;
};

// A parsed request. The server builds it, the router fills in the path variables, request steps
// attach values, and the handler reads it. It lives until the answer has been written. One
// request is used by one task at a time; it is not safe for concurrent use.
class Request {
 public:
  Request() = default;
  // `target` is the request target in origin form ("/a%20b?x=1"). The path is percent-decoded;
  // a target that is not in origin form, whose path does not decode or whose decoded path holds
  // a NUL byte leaves Valid() false. `body` is the whole body, unless a body source is set.
  Request(std::string method, std::string target, HeaderMap headers, std::string body);

  // Used by the server, which answers the requests of one connection with one request object:
  // makes this the request `method` `target` as the constructor does, without header fields or
  // body. Clear() drops what the last request held (body, path variables, values, client-gone
  // state and actions); both keep the memory of a usual request's strings for the next one, and
  // give back what a large head took.
  void Reset(std::string_view method, std::string_view target);
  void Clear();
  // Used by the server: appends a field of the request head.
  void AddHeader(std::string_view name, std::string_view value) { headers_.Add(name, value); }

  // False when the target could not be parsed; the server answers such requests with 400.
  bool Valid() const { return valid_; }

  const std::string& Method() const { return method_; }
  // The target exactly as received.
  const std::string& Target() const { return target_; }
  // The decoded path, always beginning with "/" for a valid request.
  const std::string& Path() const { return path_; }
  // The raw query string without "?" ("" when there is none).
  std::string_view RawQuery() const { return raw_query_; }
  // The decoded value of the first query parameter `name`, or "" when there is none.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;

  // The first header field `name` (any case), or "" when absent. Only fields of the request
  // head count; trailer fields of a chunked body never do.
  std::string_view Header(std::string_view name) const { return headers_.Get(name); }
  const HeaderMap& Headers() const { return headers_; }
  // The body. The router reads it (ReadBody) right before the route's handler runs, so
  // handlers always see it whole; request steps see "" until then.
  const std::string& Body() const { return body_; }

  // Used by the server: the body is to be read from `source` when a route asks for it.
  void SetBodySource(BodySource* source) { body_source_ = source; }
  // True while a body is still to be read from the body source.
  bool BodyPending() const { return body_source_ != nullptr; }
  // Reads the body from the body source, once. Returns false when that failed: the refusal has
  // been answered on `w` (or the client is gone) and the handler must not run.
  boost::asio::awaitable<bool> ReadBody(ResponseWriter& w);

  // The value of path variable `{name}` of the matched route, or "" when the route has none.
  std::string_view PathVar(std::string_view name) const;
  // Used by the router while matching.
  void SetPathVar(std::string name, std::string value);
  void TruncatePathVars(size_t count);
  size_t PathVarCount() const { return path_vars_.size(); }
  // Used by the router: the counters of the matched route (null: none matched); the server
  // counts the answered request there.
  void SetMatchedRoute(RouteMetrics* route) { matched_route_ = route; }
  RouteMetrics* MatchedRoute() const { return matched_route_; }

  // Per-request values attached by request steps ("server", the token check's result, ...).
  // Value<T>() returns nullptr when nothing is stored under `key` or it was stored with another type.
  template <class T>
  void SetValue(std::string key, std::shared_ptr<T> value) {
    for (auto& entry : values_) {
      if (entry.key == key) {
        entry = ValueEntry{std::move(key), std::type_index(typeid(T)), std::move(value)};
        return;
      }
    }
    values_.push_back(ValueEntry{std::move(key), std::type_index(typeid(T)), std::move(value)});
  }
  template <class T>
  std::shared_ptr<T> Value(std::string_view key) const {
    for (const auto& entry : values_) {
      if (entry.key == key && entry.type == std::type_index(typeid(T))) {
        return std::static_pointer_cast<T>(entry.value);
      }
    }
    return nullptr;
  }

  // True once the client has closed its connection while the request was being answered. At that
  // moment the server also cancels the handler's task (terminal cancellation): every operation the
  // handler is awaiting completes with operation_aborted. Work handed to a detached task is not
  // affected.
  bool ClientGone() const { return client_gone_; }

  // Runs `action` once when the client goes away while the handler is still running (at once
  // when it already has), for work that asio cancellation does not reach, e.g.
  //   req.OnClientGone([&ctx] { ctx.Cancel(); });
  // Actions run on the connection's strand before the handler is cancelled, and are dropped when
  // the handler returns, so they may refer to the handler's locals.
  void OnClientGone(std::function<void()> action);

  // Used by the server: marks the client gone and runs the actions; drops the actions.
  void MarkClientGone();
  void DropClientGoneActions() { client_gone_actions_.clear(); }

 private:
  // Splits target_ into path and query; sets valid_.
  void ParseTarget();

  struct ValueEntry {
    std::string key;
    std::type_index type;
    std::shared_ptr<void> value;
  };

  bool valid_ = false;
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  HeaderMap headers_;
  std::string body_;
  BodySource* body_source_ = nullptr;
  std::vector<std::pair<std::string, std::string>> path_vars_;
  std::vector<ValueEntry> values_;
  bool client_gone_ = false;
  RouteMetrics* matched_route_ = nullptr;
  std::vector<std::function<void()>> client_gone_actions_;
};

}  // namespace orlane::http
