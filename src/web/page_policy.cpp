#include "web/page_policy.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

#include "http/no_store.h"
#include "util/base64.h"
#include "util/env.h"

namespace orlane::web {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '.' || c == '-';
}

bool IsIpv6Character(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// A host name or IPv4 address (letters, digits, "." and "-"), or an IPv6 address in brackets.
bool IsHost(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    return std::ranges::all_of(text.substr(1, text.size() - 2), IsIpv6Character);
  }
  return !text.empty() && std::ranges::all_of(text, IsHostCharacter);
}

bool IsPort(std::string_view text) { return !text.empty() && text.size() <= 5 && std::ranges::all_of(text, IsDigit); }

// A host with an optional ":port"; nothing else can reach the policy's text.
bool IsHostAndPort(std::string_view text) {
  size_t colon = text.starts_with('[') ? text.find("]:") : text.find(':');
  if (colon == std::string_view::npos) return IsHost(text);
  if (text.starts_with('[')) ++colon;
  return IsHost(text.substr(0, colon)) && IsPort(text.substr(colon + 1));
}

}  // namespace

std::string NewScriptNonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  return util::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string IdentityProviderOrigin(std::string_view oidc_domain) {
  std::string_view authority = oidc_domain.substr(0, oidc_domain.find('/'));
  if (!IsHostAndPort(authority)) return "";
  return "https://" + std::string(authority);
}

std::string ContentSecurityPolicy(std::string_view nonce, std::string_view identity_provider_origin) {
  std::string provider = identity_provider_origin.empty() ? "" : " " + std::string(identity_provider_origin);
  // 'unsafe-eval': the framework compiles the expressions of the templates' attributes into
  // functions. Styles: the chart and loader elements set inline styles.
  return "default-src 'self'; script-src 'self' 'nonce-" + std::string(nonce) +
         "' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:" + provider +
         "; font-src 'self'; connect-src 'self'" + provider +
         "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

void SetPageHeaders(http::HeaderMap& headers, std::string_view nonce) {
  headers.Set("Content-Security-Policy",
              ContentSecurityPolicy(nonce, IdentityProviderOrigin(util::GetEnv("OIDC_DOMAIN"))));
  headers.Set("X-Frame-Options", "DENY");
  headers.Set("Referrer-Policy", "same-origin");
  http::SetNoStoreHeaders(headers);
}

}  // namespace orlane::web
