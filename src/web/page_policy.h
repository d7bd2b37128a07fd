#pragma once
// What browsers may do with the web page: the Content Security Policy and the header fields
// sent with it.

#include <string>
#include <string_view>

#include "http/header_map.h"

namespace orlane::web {

// A fresh random nonce for one answer's inline scripts: 16 random bytes in Base64. Aborts only
// when the operating system's random source fails.
std::string NewScriptNonce();

// The origin "https://<host[:port]>" of the identity provider named by `oidcDomain` (the
// OIDC_DOMAIN setting: a host name or address with an optional port, anything from the first
// "/" on ignored), or "" when that is empty or not a plain host and port.
std::string IdentityProviderOrigin(std::string_view oidc_domain);

// The page's policy: scripts only from this server or inline with `nonce` (plus the evaluation
// of the framework's attribute expressions), nothing framed, no plug-ins, no <base>, forms only
// to this server, and connections and images only to this server and `identityProviderOrigin`
// (left out when empty; images also as data: and blob: URLs).
std::string ContentSecurityPolicy(std::string_view nonce, std::string_view identity_provider_origin);

// Sets the page's header fields: Content-Security-Policy (above, with the identity provider of
// OIDC_DOMAIN), "X-Frame-Options: DENY", "Referrer-Policy: same-origin",
// "X-Content-Type-Options: nosniff" and "Cache-Control: no-store" (the nonce is for this answer
// only).
void SetPageHeaders(http::HeaderMap& headers, std::string_view nonce);

}  // namespace orlane::web
