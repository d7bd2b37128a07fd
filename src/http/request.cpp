#include "http/request.h"

#include <utility>

#include "http/url_codec.h"

namespace orlane::http {

namespace {

// Calls visit(name, value) with the raw pieces of each "name=value" of a query string until it
// returns true.
template <class Visit>
void ForEachQueryPair(std::string_view query, Visit visit) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (visit(name, value)) return;
  }
}

}  // namespace

Request::Request(std::string method, std::string target, HeaderMap headers, std::string body)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), body_(std::move(body)) {
  ParseTarget();
}

void Request::Reset(std::string_view method, std::string_view target) {
  Clear();
  method_.assign(method);
  target_.assign(target);
  ParseTarget();
}

void Request::Clear() {
  // A connection may stay open, idle, for long after a request: what a large head took goes
  // back, while a usual head's memory stays for the next request.
  constexpr size_t kKeptFields = 32;
  constexpr size_t kKeptBytes = 4096;
  auto fields = headers_.Fields();
  bool large_head = fields.size() > kKeptFields;
  for (size_t i = 0; i < fields.size() && !large_head; ++i) {
    large_head = fields[i].first.size() + fields[i].second.size() > kKeptBytes;
  }
  if (large_head) {
    headers_ = HeaderMap();
  } else {
    headers_.Clear();
  }
  for (std::string* text : {&target_, &path_, &raw_query_}) {
    // Swapped with a new string: assigning one would keep the old memory.
    if (text->capacity() > kKeptBytes) std::string().swap(*text);
  }
  // A body came whole from the parser: its memory is of no use to the next request.
  std::string().swap(body_);
  body_source_ = nullptr;
  path_vars_.clear();
  values_.clear();
  client_gone_ = false;
  matched_route_ = nullptr;
  client_gone_actions_.clear();
}

void Request::ParseTarget() {
  valid_ = false;
  path_.clear();
  raw_query_.clear();
  std::string_view rest = target_;
  // Absolute form ("http://host/path?q"): keep only the path and query.
  if (rest.starts_with("http://") || rest.starts_with("https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!rest.starts_with("/")) rest = rest.empty() ? std::string_view("/") : rest;
  } else if (!rest.starts_with("/")) {
    return;
  }
  size_t question = rest.find('?');
  std::string_view raw_path = rest.substr(0, question);
  if (raw_path.empty()) raw_path = "/";
  if (question != std::string_view::npos) raw_query_.assign(rest.substr(question + 1));
  // A NUL byte would cut the path short wherever it is handed on as a C string.
  if (!PercentDecodeTo(raw_path, path_) || path_.find('\0') != std::string::npos) {
    path_.clear();
    return;
  }
  valid_ = true;
}

std::string Request::Query(std::string_view name) const {
  std::string result;
  ForEachQueryPair(raw_query_, [&](std::string_view raw_name, std::string_view raw_value) {
    auto decoded_name = PercentDecode(raw_name, true);
    if (!decoded_name || *decoded_name != name) return false;
    auto decoded_value = PercentDecode(raw_value, true);
    if (!decoded_value) return false;
    result = std::move(*decoded_value);
    return true;
  });
  return result;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  ForEachQueryPair(raw_query_, [&](std::string_view raw_name, std::string_view) {
    auto decoded_name = PercentDecode(raw_name, true);
    found = decoded_name && *decoded_name == name;
    return found;
  });
  return found;
}

boost::asio::awaitable<bool> Request::ReadBody(ResponseWriter& w) {
  BodySource* source = std::exchange(body_source_, nullptr);
  if (source == nullptr) co_return true;
  co_return co_await source->ReadBody(body_, w);
}

std::string_view Request::PathVar(std::string_view name) const {
  for (const auto& [key, value] : path_vars_) {
    if (key == name) return value;
  }
  return {};
}

void Request::SetPathVar(std::string name, std::string value) {
  path_vars_.emplace_back(std::move(name), std::move(value));
}

void Request::OnClientGone(std::function<void()> action) {
  if (client_gone_) {
    action();
  } else {
    client_gone_actions_.push_back(std::move(action));
  }
}

void Request::MarkClientGone() {
  client_gone_ = true;
  auto actions = std::move(client_gone_actions_);
  client_gone_actions_.clear();
  for (auto& action : actions) action();
}

void Request::TruncatePathVars(size_t count) {
  if (count < path_vars_.size()) path_vars_.resize(count);
}

}  // namespace orlane::http
