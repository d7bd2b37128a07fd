#pragma once
// The QR pairing of the pavilo app, as the operator's browser follows it.

#include <chrono>

#include "api/common/context.h"
#include "http/router.h"
#include "util/result.h"

namespace orlane::api::ui {

// PAIRING_TOKEN_LIFETIME: how long a pairing token can be activated, in whole seconds (default
// 600). Error: "invalid PAIRING_TOKEN_LIFETIME: <value>" for a value that is not a positive
// whole number.
util::Result<std::chrono::seconds> PairingTokenLifetimeFromEnvironment();

// GET /api/streaming/pavilo/login: creates a pairing token that expires after `lifetime` and
// answers with a Server-Sent Events stream. Its first event is the pairing address
// "https://<Host>/api/pavilo/login?token=<pairing token>", its second the device name once the
// app has activated the token; then the stream ends. While it waits, the stream is subscribed
// to the pairing's channel through the notification hub, which all streams share. The wait ends
// early, without a second event, when the browser goes away (the subscription ends at once) or
// when the token expires. However the stream ends, a token that was not paired is deleted, so
// a code shown in a closed dialog cannot be activated later. Failures before the stream has
// started: 500 with "Failed to create authentication url" or "Failed to listen
// orlane_pavilo_registration".
http::Handler generateAuthenticationUrl(common::Services services, std::chrono::seconds lifetime);

}  // namespace orlane::api::ui
