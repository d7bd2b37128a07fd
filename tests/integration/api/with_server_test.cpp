// The server lookup of the API behind the real HTTP server and a real database.

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "api/common/context.h"
#include "api/ui/packages.h"
#include "api/ui/server.h"
#include "database/servers.h"
#include "support/http_test_server.h"
#include "support/test_database.h"

namespace orlane::api::common {
namespace {

class WithServerTest : public orlane::testing::DatabaseTest {};

TEST_F(WithServerTest, LoadsTheServerOfThePathAndNothingElse) {
  AddServer("a");

  http::Router router;
  http::Router& server = router.Mount("/api/management/server/{machineId}");
  server.Use(ContentTypeJson());
  server.Use(WithServer(pool_));
  server.Handle("GET", "", [](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.Send(200, GetServerCtx(req).MachineId);
  });
  // The pool's connections live on io_: keep it running while the server answers.
  auto work = asio::make_work_guard(io_);
  io_.restart();
  std::thread database([this] { io_.run(); });
  test::TestHttpServer http(router);

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  for (const Case& c : {Case{"/api/management/server/a", 200, "a"},
                        Case{"/api/management/server/b", 404, "{\"message\":\"Server not found\"}\n"},
                        // A NUL byte would cut the id short at the database: it matches nothing.
                        Case{"/api/management/server/a%00x", 400, "400 Bad Request\n"},
                        // Nor can an id with bytes the database's encoding refuses.
                        Case{"/api/management/server/a%FFx", 404, "{\"message\":\"Server not found\"}\n"}}) {
    auto answer = test::Fetch(http.Port(), "GET", c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
  }
  io_.stop();
  database.join();
}

// A NUL byte in a query value or a JSON string is bad input: the database never sees the value
// cut short at the NUL, and the client is told so.
TEST_F(WithServerTest, TextWithANulByteIsBadInput) {
  AddServer("a");

  Services services;
  services.executor = io_.get_executor();
  services.pool = pool_;
  http::Router router;
  http::Router& server = router.Mount("/api/management/server/{machineId}");
  server.Use(ContentTypeJson());
  server.Use(WithServer(pool_));
  server.Handle("PUT", "", ui::updateServer(services));
  server.Handle("GET", "/package/available", ui::getAvailablePackages(services));
  auto work = asio::make_work_guard(io_);
  io_.restart();
  std::thread database([this] { io_.run(); });
  test::TestHttpServer http(router);

  auto renamed = test::Fetch(http.Port(), "PUT", "/api/management/server/a", {"Content-Type: application/json"},
                             R"({"serverName":"web\u0000x","billingPeriod":3,"cost":1})");
  EXPECT_EQ(renamed.status, 400);
  EXPECT_NE(renamed.body.find("\"message\":\"Failed to save server\""), std::string::npos) << renamed.body;
  auto searched = test::Fetch(http.Port(), "GET", "/api/management/server/a/package/available?keyword=vim%00x");
  EXPECT_EQ(searched.status, 400);
  EXPECT_NE(searched.body.find("\"message\":\"Failed to fetch packages\""), std::string::npos) << searched.body;
  work.reset();
  io_.stop();
  database.join();

  auto stored = Run(database::GetServer(*pool_, "a"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->ServerName, "");
}

}  // namespace
}  // namespace orlane::api::common
