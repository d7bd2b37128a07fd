#pragma once
// The one setting the web front end reads.

#include "http/router.h"

namespace orlane::api::ui {

// GET /api/settings/{key}: for "registrationkey" 200 with REGISTRATION_KEY as a JSON string
// ("" when unset); any other key 404 "Key not found".
http::Handler getSettingsValue();

}  // namespace orlane::api::ui
