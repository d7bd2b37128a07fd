/*
 * Turns what the authorization steps left on a request into one Caller, and builds the step that
 * refuses changes based on it. CallerOf only reads values already on the request, so it finds a
 * caller only after such a step has run. RequireMayChange asks it anew for each request it checks,
 * then either answers 403 itself or hands over to the next handler.
 */
#include "api/common/caller.h"

#include <boost/asio/awaitable.hpp>

#include "api/common/context.h"
#include "auth/middleware.h"
#include "database/pavilo.h"

namespace orlane::api::common {

namespace {

constexpr std::size_t kMaxCallerText = 256;

// The text as it may go into the audit log and a page: bounded, without control characters.
std::string Shown(std::string_view text) {
  std::string out(text.substr(0, kMaxCallerText));
  // A cut through a UTF-8 sequence leaves bytes the database refuses: drop the broken tail.
  if (text.size() > kMaxCallerText) {
    // Steps back over continuation bytes (10xxxxxx) to the last lead byte and compares the bytes
    // present with the length that byte announces. A three-byte character starting at offset 255
    // has one byte left of three, so the text shrinks to 255 bytes; a character that ends exactly
    // at the cut stays.
    std::size_t end = out.size();
    std::size_t start = end;
    while (start > 0 && (static_cast<unsigned char>(out[start - 1]) & 0xC0U) == 0x80U) --start;
    if (start > 0) {
      const auto lead = static_cast<unsigned char>(out[start - 1]);
      const std::size_t length = lead >= 0xF0U ? 4 : lead >= 0xE0U ? 3 : lead >= 0xC0U ? 2 : 1;
      if (end - (start - 1) < length) out.resize(start - 1);
    }
  }
  // Replaces byte for byte, so the length bound still holds. The cast keeps UTF-8 bytes from 0x80
  // up from comparing as negative where char is signed.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

bool IsRead(const std::string& method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

}  // namespace

std::optional<Caller> CallerOf(const http::Request& req) {
  // A paired app wins when both values are present.
  if (auto app = req.Value<database::PairedApp>(kPairedAppKey)) {
    return Caller{
        .kind = "app", .subject = "app:" + std::to_string(app->Id), .name = Shown(app->DeviceName), .may_change = true};
  }
  if (auto answer = req.Value<auth::Introspection>(auth::kIntrospectionKey)) {
    const std::string& name = !answer->preferred_username.empty() ? answer->preferred_username
                              : !answer->email.empty()            ? answer->email
                                                                  : answer->username;
    return Caller{.kind = "operator",
                  .subject = Shown(answer->subject.empty() ? "client:" + answer->client_id : answer->subject),
                  .name = Shown(name),
                  .may_change = answer->may_change};
  }
  return std::nullopt;
}

http::Step RequireMayChange(ChangeCheck check) {
  return [check](http::Handler next) -> http::Handler {
    return
        [check, next = std::move(next)](http::Request& req, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
          if (check == ChangeCheck::Always || !IsRead(req.Method())) {
            auto caller = CallerOf(req);
            // A request without any caller is refused too.
            if (!caller || !caller->may_change) {
              // SendError leaves the content type alone, so it is set here.
              w.Headers().Set("Content-Type", "application/json");
              co_await SendError(w, 403, kReadOnlyRefusal);
              co_return;
            }
          }
          co_await next(req, w);
        };
  };
}

}  // namespace orlane::api::common
