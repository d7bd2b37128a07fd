#pragma once
// The QR pairing of the pavilo app, as the operator's browser follows it.

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::ui {

// GET /api/streaming/pavilo/login: creates a pairing token and answers with a Server-Sent
// Events stream. Its first event is the pairing address "https://<Host>/api/pavilo/login?
// token=<pairing token>", its second the device name once the app has activated the token;
// then the stream ends. The stream holds one pooled database connection listening on the
// pairing's channel for as long as it waits; when the browser goes away the wait ends at once
// and the connection returns to the pool without its subscription. Streams may hold at most
// half the pool at once; a stream beyond that is refused. Failures before the stream has
// started: 500 with "Failed to create authentication url" or "Failed to listen
// orlane_pavilo_registration" (also for a refused stream).
http::Handler generateAuthenticationUrl(common::Services services);

}  // namespace orlane::api::ui
