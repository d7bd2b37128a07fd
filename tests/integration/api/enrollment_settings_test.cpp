#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/ui/settings.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"

namespace orlane::api::ui {
namespace {

// The enrolment page names the public address only when the operator set one; otherwise it keeps
// the address it was opened at.
TEST(EnrollmentSettingsTest, AnswersThePublicAddressOnlyWhenItIsSet) {
  http::Router router;
  router.Handle("GET", "/api/management/enrollment", GetEnrollmentSettings());
  test::TestHttpServer server(router);

  struct Case {
    std::optional<std::string> public_url;
    std::string answer;
  } cases[] = {
      {std::nullopt, "{\"publicUrl\":null}\n"},
      {"", "{\"publicUrl\":null}\n"},
      {"https://orlane.example/", "{\"publicUrl\":\"https://orlane.example\"}\n"},
      {"https://orlane.example:8443/fleet", "{\"publicUrl\":\"https://orlane.example:8443/fleet\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.public_url.value_or("(unset)"));
    test::ScopedEnv env{{"PUBLIC_URL", c.public_url}};
    auto answer = test::Fetch(server.Port(), "GET", "/api/management/enrollment");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.answer);
  }
}

}  // namespace
}  // namespace orlane::api::ui
