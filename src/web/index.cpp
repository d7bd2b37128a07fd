/*
 * Renders an embedded mustache template into an HTML page on each request. IndexPage passes the
 * template text to IndexPageFromTemplate, whose handler fills in a new nonce and three environment
 * settings, with EscapeJavaScriptString as the renderer's escape function. The same nonce then
 * goes into the header fields, so page and policy agree.
 */
#include "web/index.h"

#include <kainjow/mustache.hpp>

#include <cstdio>
#include <string>

#include "http/embedded_files.h"
#include "util/env.h"
#include "web/page_policy.h"

namespace orlane::web {

namespace {

std::string_view BuiltInTemplate(std::string_view name) {
  for (const auto& file : http::EmbeddedWebTemplates()) {
    if (file.path == name) return file.content;
  }
  return {};
}

}  // namespace

std::string EscapeJavaScriptString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // U+2028 and U+2029 end a line inside older JavaScript string literals.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // With the loop's own step this passes the three UTF-8 bytes E2 80 A8 or E2 80 A9 as one
      // character.
      i += 2;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' || c == '&' || c == '`' || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

http::Handler IndexPageFromTemplate(std::string_view template_text) {
  // The handler owns a copy of the template, so the caller's text may go away.
  return [text = std::string(template_text)](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    kainjow::mustache::mustache page(text);
    if (!page.is_valid()) {
      co_await http::SendText(w, 500, page.error_message());
      co_return;
    }
    // Replaces mustache's HTML escape, so it must be set before render. Base64 has no character
    // that it changes, so the nonce stays equal to the policy's.
    page.set_custom_escape([](const std::string& value) { return EscapeJavaScriptString(value); });
    const std::string nonce = NewScriptNonce();
    kainjow::mustache::data values;
    values.set("Nonce", nonce);
    values.set("OidcFrontendClientId", util::GetEnv("OIDC_FRONTEND_CLIENT_ID"));
    values.set("OidcDomain", util::GetEnv("OIDC_DOMAIN"));
    values.set("QuilletRepositoryUrl", util::GetEnv("QUILLET_REPOSITORY_URL"));
    std::string html = page.render(values);
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    SetPageHeaders(w.Headers(), nonce);
    co_await w.Send(200, html);
  };
}

http::Handler IndexPage() { return IndexPageFromTemplate(BuiltInTemplate("index.html")); }

}  // namespace orlane::web
