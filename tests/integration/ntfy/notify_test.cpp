/*
 * Drives the notification sender against an HTTP sink and checks what arrived there and what was
 * logged. Settings reach the code under test through environment variables that hold for one
 * scope. The fixture runs the coroutine on the test's own thread until the event loop has no work
 * left, so requests and log lines can be checked as soon as Run returns. The last test goes
 * through the logging handler with the loop on a second thread, so there it has to wait for the
 * request.
 */
#include "ntfy/notify.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "app/logging_setup.h"
#include "logging/handler.h"
#include "support/http_sink.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace orlane::ntfy {
namespace {

using test::HttpSink;
using test::LogCapture;
using test::ScopedEnv;
using test::SinkRequest;
using test::SinkResponse;

TEST(PublishJson, MembersInOrderAndEmptyOnesLeftOut) {
  EXPECT_EQ(PublishJson("ops", "Severe failure", "a <b> & c", 5),
            R"({"topic":"ops","message":"a \u003cb\u003e \u0026 c","title":"Severe failure","priority":5})");
  // A priority of 0 counts as empty and is left out; the topic stays even when it is empty.
  EXPECT_EQ(PublishJson("", "", "", 0), R"({"topic":""})");
}

class NtfyTest : public ::testing::Test {
 protected:
  // The future is dropped, so the tests judge a task by its requests and log lines, not by a
  // result.
  void Run(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), asio::use_future);
    // Once run() has returned for lack of work the context counts as stopped; without the restart
    // a second Run in the same test would return at once.
    io_.restart();
    io_.run();
  }

  asio::io_context io_;
  // Built from the executor of io_, so io_ has to be declared before it.
  http::HttpClient client_{io_.get_executor()};
  LogCapture log_;
};

TEST_F(NtfyTest, PostsJsonWithBasicAuthenticationToTheConfiguredUrl) {
  HttpSink sink;
  struct Case {
    std::optional<std::string> user, password;
    std::string authorization;
  };
  // Missing credentials do not drop the header: the second case still expects a Basic value.
  for (const Case& c :
       {Case{"ops", "s3cret", "Basic b3BzOnMzY3JldA=="}, Case{std::nullopt, std::nullopt, "Basic Og=="}}) {
    ScopedEnv env{{"NTFY_SERVER", sink.Url("/hooks/ntfy")},
                  {"NTFY_TOPIC", "fleet"},
                  {"NTFY_USER", c.user},
                  {"NTFY_PASSWORD", c.password},
                  {"ENV", std::nullopt}};
    Run(SendFatalErrorNotification(client_, "Severe failure", "Time: x\nMessage: y"));
    std::vector<SinkRequest> requests = sink.Requests();
    // Stops the test here, as back() on an empty vector is undefined. The sink serves both rounds,
    // so the last request is the one of this round.
    ASSERT_FALSE(requests.empty());
    const SinkRequest& request = requests.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/hooks/ntfy");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.Header("Authorization"), c.authorization);
    EXPECT_EQ(request.body,
              R"({"topic":"fleet","message":"Time: x\nMessage: y","title":"Severe failure","priority":5})");
  }
  EXPECT_EQ(sink.Requests().size(), 2u);
  EXPECT_TRUE(log_.LinesContaining("Failed to").empty());
}

TEST_F(NtfyTest, NothingIsSentInDevelopmentMode) {
  HttpSink sink;
  ScopedEnv env{{"NTFY_SERVER", sink.Url()}, {"ENV", "dev"}};
  Run(SendFatalErrorNotification(client_, "Severe failure", "body"));
  // Replaces ENV alone; NTFY_SERVER still comes from env, which is in scope. The value differs
  // from dev only in case, and the one request expected below is the one sent under it.
  ScopedEnv other{{"ENV", "DEV"}};
  Run(SendFatalErrorNotification(client_, "Severe failure", "body"));
  EXPECT_EQ(sink.Requests().size(), 1u);
}

TEST_F(NtfyTest, WithoutAnNtfyServerNothingIsSentNorLogged) {
  for (const std::optional<std::string>& server : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env{{"NTFY_SERVER", server}, {"NTFY_TOPIC", "fleet"}, {"ENV", std::nullopt}};
    Run(SendFatalErrorNotification(client_, "Severe failure", "Time: x\nMessage: y"));
  }
  // The log is the evidence here, as there is no sink: a failed attempt to send would leave a
  // warning, as the next test shows.
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

TEST_F(NtfyTest, FailuresAreLoggedAsWarnings) {
  HttpSink sink;
  sink.SetResponder([](const SinkRequest&) { return SinkResponse{.status = 403}; });
  struct Case {
    std::optional<std::string> server;
    std::string message;
    std::string error;
  };
  // The first case fails on the sink's answer, the second on the URL, before a request can be
  // made. For the second, only the presence of an error field is checked, not its text.
  const std::vector<Case> cases = {
      {sink.Url(), "Failed to send notification", "error=\"non-200 http response code from server: 403\""},
      {"http://[not-an-address/", "Failed to create publisher", "error="},
  };
  for (const Case& c : cases) {
    // A capture of its own for each round, so that exactly one line is expected each time.
    LogCapture log;
    ScopedEnv env{{"NTFY_SERVER", c.server}};
    Run(SendMessage(client_, "t", "m", 3));
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("msg=\"" + c.message + "\" " + c.error), std::string::npos) << lines[0];
  }
}

TEST(FatalErrorLogging, ErrorRecordReachesNtfyInTheBackground) {
  HttpSink sink;
  ScopedEnv env{{"NTFY_SERVER", sink.Url()}, {"NTFY_TOPIC", "fleet"}, {"ENV", std::nullopt}, {"LOG_LEVEL", "error"}};
  asio::io_context io;
  // Keeps run() from returning on the second thread before the log call has given it work.
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });

  app::SetupLogging(io.get_executor());
  logging::Error("Failed to refresh server", {{"error", util::Error("connection refused")}, {"server", "web-1"}});
  std::vector<SinkRequest> requests = sink.WaitForRequests(1);
  // Replaces the handler that was set up with this test's event loop, since the loop goes when the
  // test ends.
  logging::SetDefaultHandler(std::make_shared<logging::TextHandler>(logging::Level::Info));
  // The guard must go before the join, or run() would not return and the join would wait forever.
  work.reset();
  runner.join();

  // Checked only after the join: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  // The time and the source location vary, so the body is checked in three parts; rfind with
  // position 0 is a test for a prefix.
  EXPECT_EQ(body.rfind(R"({"topic":"fleet","message":"Time: )", 0), 0u) << body;
  EXPECT_NE(body.find(R"(\nMessage: Failed to refresh server\nSource: )"), std::string::npos) << body;
  EXPECT_NE(body.find(R"( - error=connection refused - server=web-1","title":"Severe failure","priority":5})"),
            std::string::npos)
      << body;
}

}  // namespace
}  // namespace orlane::ntfy
