#pragma once
// The web API authorization: a paired token of the pavilo app, or else an OpenID Connect
// access token.

#include <memory>

#include "http/router.h"

namespace orlane::database::pg {
class Pool;
}

namespace orlane::api::ui {

// The request's Authorization header with one leading "Bearer " removed (case-sensitive; a
// header without it is taken whole) is looked up among the paired app tokens when it has the
// shape worth looking up (database::IsLookableAppToken); a match goes on at once, with its
// database::PairedApp under common::kPairedAppKey (and its last use noted, database::FindPairedApp). Anything else goes
// through `tokenCheck` (the OpenID Connect step), which answers refusals itself. A failing
// lookup counts as no match. Make one per router that uses it.
http::Step AuthorizationMiddleware(std::shared_ptr<database::pg::Pool> pool, http::Step token_check);

}  // namespace orlane::api::ui
