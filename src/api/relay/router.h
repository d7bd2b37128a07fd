#pragma once
// The relay API: where the relay service announces configuration changes.

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::relay {

// Registers the prefix "/api/relay" with the route PUT "/config/change", behind `tokenCheck`
// (the OpenID Connect check; app tokens are not accepted here) and then `contentTypeJson`.
void SetupRoutes(http::Router& router, http::Step token_check, http::Step content_type_json, common::Services services);

}  // namespace orlane::api::relay
