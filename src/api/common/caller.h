#pragma once
// Who is calling a web API route, as the authorization steps left it on the request, and the
// step that lets only operators change things.

#include <optional>
#include <string>

#include "http/router.h"

namespace orlane::api::common {

// The key under which the app-token checks leave the database::PairedApp of the token.
inline constexpr const char* kPairedAppKey = "paired-app";

// The caller of a request that passed the web API's or the app API's authorization.
struct Caller {
  std::string kind;     // "operator" (an OpenID Connect token) or "app" (a paired app token)
  std::string subject;  // the token's "sub" ("client:<client_id>" without one) or "app:<id>"
  std::string name;     // preferred_username, else email, else username; the app's device name
  bool may_change = false;
};

// The caller named by the token check's introspection or the paired app on the request; nullopt
// on a request that passed neither. A paired app may change what it may reach: an operator paired
// it. Subject and name are cut to 256 bytes, control characters in them replaced by "?".
std::optional<Caller> CallerOf(const http::Request& req);

// The text of the refusal below.
inline constexpr const char* kReadOnlyRefusal = "This account may only read";

// Which requests RequireMayChange checks.
enum class ChangeCheck {
  Changes,  // every method but GET, HEAD and OPTIONS
  Always,   // every request (a read that creates something, like the pairing dialog's code)
};

// Answers 403 with the ErrorResponse kReadOnlyRefusal (JSON) to a request it checks whose caller
// may not change things, before its body is read; lets every other request on. Place it behind
// the authorization step.
http::Step RequireMayChange(ChangeCheck check = ChangeCheck::Changes);

}  // namespace orlane::api::common
