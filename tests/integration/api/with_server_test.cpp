// The server lookup of the API behind the real HTTP server and a real database.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <string>
#include <thread>

#include "api/common/context.h"
#include "database/servers.h"
#include "support/http_test_server.h"
#include "support/test_database.h"

namespace orlane::api::common {
namespace {

class WithServerTest : public orlane::testing::DatabaseTest {};

TEST_F(WithServerTest, LoadsTheServerOfThePathAndNothingElse) {
  database::Server a;
  a.MachineId = "a";
  a.CommunicationHost = "a.example";
  a.CommunicationPort = 4242;
  a.CommunicationToken = "token-a";
  ASSERT_TRUE(Run(database::InsertServer(*pool_, a)));
  ASSERT_TRUE(Run(database::UpdateSystemInfo(*pool_, "a", "a", 1024, 60)));
  ASSERT_TRUE(Run(database::SetOnline(*pool_, "a", true)));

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
                        Case{"/api/management/server/a%00x", 400, "400 Bad Request\n"}}) {
    auto answer = test::Fetch(http.Port(), "GET", c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
  }
  io_.stop();
  database.join();
}

}  // namespace
}  // namespace orlane::api::common
