#pragma once
// The QR pairing of the pavilo app, as the operator's browser follows it.

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::ui {

// GET /api/streaming/pavilo/login: creates a pairing token and answers with a Server-Sent
// Events stream. Its first event is the pairing address "https://<Host>/api/pavilo/login?
// token=<pairing token>", its second the device name once the app has activated the token;
// then the stream ends. While it waits, the stream is subscribed to the pairing's channel through
// the notification hub, which all streams share; when the browser goes away the wait ends at
// once and the subscription with it. Failures before the stream has started: 500 with "Failed to
// create authentication url" or "Failed to listen orlane_pavilo_registration".
http::Handler generateAuthenticationUrl(common::Services services);

}  // namespace orlane::api::ui
