#pragma once
// The settings the web front end reads.

#include "http/router.h"

namespace orlane::api::ui {

// GET /api/settings/{key}: for "registrationkey" 200 with REGISTRATION_KEY as a JSON string
// ("" when unset); any other key 404 "Key not found".
http::Handler getSettingsValue();

// GET /api/management/enrollment: 200 {"publicUrl": ...} with PUBLIC_URL, without trailing "/",
// when the operator set it, and null when it is unset or empty (the enrolment page then names
// the address it was opened at). Reads the environment on every request; never fails.
http::Handler GetEnrollmentSettings();

}  // namespace orlane::api::ui
