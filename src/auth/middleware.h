#pragma once
// The OpenID Connect token check as a request step.

#include <memory>

#include "auth/oidc.h"
#include "http/router.h"

namespace orlane::auth {

// The key under which the step leaves the Introspection of an accepted token on the request.
inline constexpr const char* kIntrospectionKey = "introspection";

// A step that runs CheckBearerToken on the request's Authorization header: a refused request
// is answered in plain text (the refusal's text and a line feed, text/plain) and goes no
// further; an accepted one carries its Introspection under kIntrospectionKey and goes on.
http::Step RequireBearerToken(std::shared_ptr<TokenIntrospector> introspector);

}  // namespace orlane::auth
