/*
 * Checks the web front end's page over a real server: which paths the catch-all route answers, how
 * settings are written into the inline script, and which security headers go with it. Settings
 * come from the environment and are put in place before the routes are set up. The policy builder
 * and the JavaScript escaper are also called directly, for inputs that are easier to list than to
 * send through a server.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/static_files.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "web/index.h"
#include "web/page_policy.h"
#include "web/router.h"

namespace orlane::web {
namespace {

using test::Fetch;

TEST(WebPageTest, CatchAllRendersThePageWithEscapedSettings) {
  // The client id tries to end both the string literal and the script element. It has to arrive in
  // the page as text inside the literal.
  test::ScopedEnv env{{"OIDC_DOMAIN", "id.example.org"},
                      {"OIDC_FRONTEND_CLIENT_ID", "web\"</script><script>alert(1)//"}};
  http::Router router;
  http::RegisterStaticFiles(router);
  // A route registered ahead of the catch-all, used below to show that the page does not swallow
  // API calls.
  router.Handle(
      "GET", "/api/management/server",
      [](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> { co_await w.Send(200, "api"); });
  SetupWebRouter(router);
  test::TestHttpServer server(router);

  // The page is rendered for POST as well as GET, and for a path that no other route knows.
  for (std::string method : {"GET", "POST"}) {
    auto page = Fetch(server.Port(), method, "/servers/overview?x=1");
    EXPECT_EQ(page.status, 200) << method;
    EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>Orlane Server</title>"), std::string::npos);
    EXPECT_NE(page.body.find("authority: \"https://id.example.org\""), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("client_id: \"web\\u0022\\u003C/script\\u003E\\u003Cscript\\u003Ealert(1)//\""),
              std::string::npos)
        << page.body;
    EXPECT_EQ(page.body.find("</script><script>"), std::string::npos);
  }
  EXPECT_EQ(Fetch(server.Port(), "GET", "/").status, 200);
  EXPECT_EQ(Fetch(server.Port(), "GET", "/api/management/server").body, "api");
  // Paths under the API and static prefixes get 404 instead of the page, so a mistyped call does
  // not receive HTML with status 200. The static rule matches plain text, hence "/staticfile".
  for (std::string path : {"/api/nothing", "/api", "/static", "/staticfile"}) {
    EXPECT_EQ(Fetch(server.Port(), "GET", path).status, 404) << path;
  }
}

// Inline scripts run only with the nonce of their own answer, which the policy names.
TEST(WebPageTest, ThePageCarriesItsPolicyWithAFreshNonceForItsInlineScripts) {
  test::ScopedEnv env{{"OIDC_DOMAIN", "id.example.org"}, {"OIDC_FRONTEND_CLIENT_ID", "web"}};
  http::Router router;
  SetupWebRouter(router);
  test::TestHttpServer server(router);

  std::vector<std::string> nonces;
  // Two requests to the same server, so that a nonce made once at start-up would be caught by the
  // final comparison.
  for (int i = 0; i < 2; ++i) {
    auto page = Fetch(server.Port(), "GET", "/servers/overview");
    ASSERT_EQ(page.status, 200);
    const std::string policy(page.headers.Get("Content-Security-Policy"));
    const size_t start = policy.find("'nonce-");
    ASSERT_NE(start, std::string::npos) << policy;
    // The marker 'nonce- with its opening quote is 7 characters long, so the value starts at start
    // + 7 and runs to the next single quote.
    const std::string nonce = policy.substr(start + 7, policy.find('\'', start + 7) - start - 7);
    EXPECT_EQ(nonce.size(), 24u) << policy;
    EXPECT_EQ(policy, ContentSecurityPolicy(nonce, "https://id.example.org"));
    size_t scripts = 0;
    // Walks through the opening tags only, since "</script" does not contain "<script". Tags with
    // a src are skipped: the policy admits those through 'self', and only inline ones need the
    // nonce.
    for (size_t at = page.body.find("<script"); at != std::string::npos; at = page.body.find("<script", at + 1)) {
      const std::string tag = page.body.substr(at, page.body.find('>', at) - at);
      if (tag.find(" src=") != std::string::npos) continue;
      EXPECT_NE(tag.find("nonce=\"" + nonce + "\""), std::string::npos) << tag;
      ++scripts;
    }
    EXPECT_EQ(scripts, 2u) << "the import map and the configuration";
    EXPECT_EQ(page.headers.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.headers.Get("Referrer-Policy"), "same-origin");
    EXPECT_EQ(page.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page.headers.Get("Cache-Control"), "no-store");
    nonces.push_back(nonce);
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST(WebPageTest, ThePolicyNamesTheIdentityProviderOnlyAsAPlainHostAndPort) {
  struct Case {
    std::string domain;
    std::string origin;
  };
  // A path after the host is dropped. Whatever else is not a plain host with an optional port
  // gives an empty origin, because a space, semicolon or line break copied into the header could
  // add directives or whole headers.
  for (const auto& [domain, origin] : std::vector<Case>{
           {"id.example.org", "https://id.example.org"},
           {"127.0.0.1:8443", "https://127.0.0.1:8443"},
           {"[::1]:8443", "https://[::1]:8443"},
           {"[2001:db8::1]", "https://[2001:db8::1]"},
           {"id.example.org/tenant", "https://id.example.org"},
           {"", ""},
           {"id.example.org; script-src *", ""},
           {"id.example.org:443 'unsafe-inline'", ""},
           {"id.example.org\r\nX-Injected: 1", ""},
           {"user@id.example.org", ""},
           {"id.example.org:", ""},
           {"id.example.org:123456", ""},
           {"[::1", ""},
           {"[]:80", ""},
       }) {
    EXPECT_EQ(IdentityProviderOrigin(domain), origin) << domain;
  }
  // With no origin, connect-src must shrink to 'self' alone, with no stray blank before the
  // semicolon.
  const std::string policy = ContentSecurityPolicy("abc", "");
  EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos) << policy;
  for (const char* directive : {"frame-ancestors 'none'", "object-src 'none'", "base-uri 'none'",
                                "script-src 'self' 'nonce-abc' 'unsafe-eval';"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  const size_t scripts = policy.find("script-src");
  // Cuts out the script-src directive up to its semicolon, so 'unsafe-inline' in another directive
  // would not fail this check.
  EXPECT_EQ(policy.substr(scripts, policy.find(';', scripts) - scripts).find("'unsafe-inline'"), std::string::npos)
      << "inline scripts run only with the nonce";
}

TEST(WebPageTest, TemplateThatDoesNotParseAnswers500) {
  http::Router router;
  // The section "open" is never closed, so parsing fails. The handler can still be built, and the
  // error text naming the section arrives as a plain-text 500.
  router.HandleIf([](const http::Request&) { return true; }, IndexPageFromTemplate("<p>{{#open}}</p>"));
  test::TestHttpServer server(router);
  auto answer = Fetch(server.Port(), "GET", "/");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(answer.body.find("open"), std::string::npos) << answer.body;
}

TEST(WebPageTest, EscapesJavaScriptStringContents) {
  EXPECT_EQ(EscapeJavaScriptString("plain-id_1.example"), "plain-id_1.example");
  EXPECT_EQ(EscapeJavaScriptString("a\\b'c\"d&<>`\n"), "a\\\\b\\u0027c\\u0022d\\u0026\\u003C\\u003E\\u0060\\u000A");
  // These byte sequences are U+2028 and U+2029, which older JavaScript treats as line ends inside
  // a string literal. Other UTF-8 text, such as the é below, passes through unchanged.
  EXPECT_EQ(EscapeJavaScriptString("x\xE2\x80\xA8y\xE2\x80\xA9z"), "x\\u2028y\\u2029z");
  EXPECT_EQ(EscapeJavaScriptString("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace orlane::web
