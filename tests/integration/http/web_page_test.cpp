#include <gtest/gtest.h>

#include "http/static_files.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "web/index.h"
#include "web/router.h"

namespace orlane::web {
namespace {

using test::Fetch;

TEST(WebPageTest, CatchAllRendersThePageWithEscapedSettings) {
  test::ScopedEnv env{{"OIDC_DOMAIN", "id.example.org"},
                      {"OIDC_FRONTEND_CLIENT_ID", "web\"</script><script>alert(1)//"}};
  http::Router router;
  http::RegisterStaticFiles(router);
  router.Handle("GET", "/api/management/server", [](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    co_await w.Send(200, "api");
  });
  SetupWebRouter(router);
  test::TestHttpServer server(router);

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
  for (std::string path : {"/api/nothing", "/api", "/static", "/staticfile"}) {
    EXPECT_EQ(Fetch(server.Port(), "GET", path).status, 404) << path;
  }
}

TEST(WebPageTest, TemplateThatDoesNotParseAnswers500) {
  http::Router router;
  router.HandleIf([](const http::Request&) { return true; }, IndexPageFromTemplate("<p>{{#open}}</p>"));
  test::TestHttpServer server(router);
  auto answer = Fetch(server.Port(), "GET", "/");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(answer.body.find("open"), std::string::npos) << answer.body;
}

TEST(WebPageTest, EscapesJavaScriptStringContents) {
  EXPECT_EQ(EscapeJavaScriptString("plain-id_1.example"), "plain-id_1.example");
  EXPECT_EQ(EscapeJavaScriptString("a\\b'c\"d&<>`\n"),
            "a\\\\b\\u0027c\\u0022d\\u0026\\u003C\\u003E\\u0060\\u000A");
  EXPECT_EQ(EscapeJavaScriptString("x\xE2\x80\xA8y\xE2\x80\xA9z"), "x\\u2028y\\u2029z");
  EXPECT_EQ(EscapeJavaScriptString("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace orlane::web
