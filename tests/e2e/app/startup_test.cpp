/*
 * Runs the server binary as a child process in a temporary directory and judges its start by the
 * log lines it prints, its exit status and its first answers over HTTP. StartServer puts the
 * environment together from the fake identity provider and push service, with a test's own
 * settings on top. ReadUntil then follows the output and is how the tests wait for a step; Get is
 * used after the line that says the server is serving. The cases cover the order of the steps,
 * where settings come from, and which push failures end the start and which are tried again.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>

#include "http/client.h"
#include "support/child_process.h"
#include "support/http_sink.h"
#include "support/test_peers.h"

namespace orlane::app {
namespace {

namespace asio = boost::asio;
using test::ChildProcess;

// A loopback port that nothing listens on right now.
unsigned short FreePort() {
  // Port 0 lets the system pick an unused port. The acceptor closes on return, which frees the
  // port for the server; a test needs the number beforehand to recognise the address in the log.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

std::string LoopbackAddress(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/orlane-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The server started in an empty working directory, with settings that would reach outside
  // the test removed (an empty value unsets a variable).
  std::unique_ptr<ChildProcess> StartServer(std::map<std::string, std::string> env) {
    std::map<std::string, std::string> settings = {
        {"ENV", ""},
        {"LOG_LEVEL", ""},
        {"LISTEN_ADDRESS", ""},
        {"NTFY_SERVER", ""},
        {"OIDC_DOMAIN", idp_.Domain()},
        {"OIDC_SERVER_CLIENT_ID", test::TestIdentityProvider::kServerClientId},
        {"OIDC_SERVER_CLIENT_SECRET", test::TestIdentityProvider::kServerClientSecret},
        {"SSL_CERT_FILE", idp_.CaFile()}};
    // Passed on when it is set; otherwise DATABASE_URL is left out of these settings.
    if (const char* database = std::getenv("ORLANE_TEST_DATABASE_URL")) settings["DATABASE_URL"] = database;
    // merge keeps entries that are already there, so the values above win over the push fake's if
    // both name the same variable.
    settings.merge(push_.Environment());
    // Assignment overwrites, so what a test passes wins over everything above, including the push
    // fake's credentials and token address.
    for (auto& [name, value] : env) settings[name] = value;
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(ORLANE_BINARY_DIR) + "/bin/orlane-server"}, settings, dir_.string());
  }

  // Reads log lines until one contains `text` (true) or the output ends (false); `seen` gets them all.
  static bool ReadUntil(ChildProcess& server, const std::string& text, std::string& seen) {
    while (std::optional<std::string> line = server.ReadLine()) {
      // Added before the comparison, so the matching line is part of `seen`. A later call goes on
      // from the next line, and with the same string `seen` grows into the whole log.
      seen += *line + "\n";
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The server's working directory is dir_, so this is the .env it finds. The stream is closed,
  // and the file complete, when the statement ends.
  void WriteDotEnv(const std::string& text) { std::ofstream(dir_ / ".env") << text; }

  std::filesystem::path dir_;
  test::TestIdentityProvider idp_;  // the API's token check discovers it at start
  test::PushFake push_;             // the push client gets its first access token at start
};

// The client and the result are references and have to outlive the coroutine; Get keeps both on
// its stack until run() returns. The address is taken by value, so it does not depend on the
// caller's string.
asio::awaitable<void> GetInto(http::HttpClient& client, std::string url,
                              std::optional<util::Result<http::ClientResponse>>& result) {
  http::ClientRequest request{.url = std::move(url)};
  result.emplace(co_await client.Send(std::move(request)));
}

util::Result<http::ClientResponse> Get(const std::string& url) {
  asio::io_context io;
  http::HttpClient client(io.get_executor());
  std::optional<util::Result<http::ClientResponse>> result;
  asio::co_spawn(io, GetInto(client, url, result), asio::detached);
  // Returns when no work is left, that is after the coroutine has ended, so the result can be read
  // without further waiting.
  io.run();
  return std::move(*result);
}

TEST_F(StartupTest, LogsTheStepsThenServesStaticFilesAndThePage) {
  const std::string address = LoopbackAddress(FreePort());
  auto server = StartServer({{"LISTEN_ADDRESS", address}});
  std::string out;
  ASSERT_TRUE(ReadUntil(*server, "msg=\"Serving at " + address + "\"", out)) << out;
  // The line for serving is known to be there, so this chain also proves that the others are: a
  // missing one gives npos, the largest value, and fails a comparison.
  EXPECT_LT(out.find("msg=\"Preparing the database\""), out.find("msg=\"Setting up firebase\"")) << out;
  EXPECT_LT(out.find("msg=\"Setting up firebase\""), out.find("msg=\"Setting up job runner\"")) << out;
  EXPECT_LT(out.find("msg=\"Setting up job runner\""), out.find("msg=\"Serving at ")) << out;
  // Exactly one: the token fetched at start is not asked for a second time before the server
  // serves.
  EXPECT_EQ(push_.TokenRequests(), 1);
  EXPECT_NE(out.find(" level=INFO source=/"), std::string::npos) << out;

  util::Result<http::ClientResponse> css = Get("http://" + address + "/static/css/page.css");
  ASSERT_TRUE(css) << css.error().Message();
  EXPECT_EQ(css->status, 200);
  // A service worker may by default control just the folder it is served from; this header lets
  // one under /static take the whole site.
  EXPECT_EQ(css->Header("Service-Worker-Allowed"), "/");
  EXPECT_FALSE(css->body.empty());

  util::Result<http::ClientResponse> page = Get("http://" + address + "/servers");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->Header("Content-Type").value_or("").find("text/html"), std::string::npos);
}

TEST_F(StartupTest, PortAlreadyTakenEndsTheProcessRightAfterServingAt) {
  asio::io_context io;
  // Bound and listening until the end of the test, so the server cannot get this port.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = LoopbackAddress(taken.local_endpoint().port());

  auto server = StartServer({{"LISTEN_ADDRESS", address}});
  std::string out;
  // The text does not occur in the log, so this reads until the output ends, which happens when
  // the process does.
  EXPECT_FALSE(ReadUntil(*server, "no such line", out)) << "output did not end";
  const int status = server->Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  // ReadUntil puts a newline after each line; the last one has to go for ends_with to match.
  out.pop_back();
  // The address is logged before the port is opened, so this line appears even though opening
  // fails, and nothing may follow it.
  EXPECT_TRUE(out.ends_with("msg=\"Serving at " + address + "\"")) << out;
}

TEST_F(StartupTest, DotEnvFillsWhatTheEnvironmentLacks) {
  // Two different ports, so the address in the log tells which source was used.
  const std::string from_file = LoopbackAddress(FreePort());
  const std::string from_env = LoopbackAddress(FreePort());
  struct Case {
    const char* name;
    std::string dotenv;
    std::string env_address;  // "" = unset
    std::string serving_at;
  };
  const std::vector<Case> cases = {
      {"file applies", "# settings\nexport LISTEN_ADDRESS=\"" + from_file + "\"\n", "", from_file},
      {"environment wins", "LISTEN_ADDRESS=" + from_file + "\n", from_env, from_env},
      // LOG_LEVEL=error would hide the info line; the bad line keeps the whole file out.
      {"invalid file applies nothing", "LOG_LEVEL=error\nLISTEN_ADDRESS=" + from_file + "\nnot an entry\n", from_env,
       from_env},
  };
  for (const Case& c : cases) {
    // Replaces the file of the case before, as opening the stream empties it.
    WriteDotEnv(c.dotenv);
    auto server = StartServer({{"LISTEN_ADDRESS", c.env_address}});
    std::string out;
    EXPECT_TRUE(ReadUntil(*server, "msg=\"Serving at " + c.serving_at + "\"", out)) << c.name << "\n" << out;
  }
}

TEST_F(StartupTest, PushCredentialsThatAreMissingUnreadableOrRefusedEndTheStart) {
  // Well-formed JSON of another credential type, so the refusal is about the content and not about
  // parsing.
  std::ofstream(dir_ / "not-credentials.json") << R"({"type":"authorized_user"})";
  struct Case {
    const char* name;
    std::string credentials;  // "" = unset
    bool refuse = false;
  };
  const std::vector<Case> cases = {
      {"unset", ""},
      {"no such file", (dir_ / "missing.json").string()},
      {"a folder", dir_.string()},
      {"not a service account", (dir_ / "not-credentials.json").string()},
      {"refused by the token endpoint", push_.CredentialsFile(), true},
  };
  for (const Case& c : cases) {
    // Set in each round, so that refusing is switched on for the last case and off for the others.
    push_.SetState({}, c.refuse);
    auto server = StartServer(
        {{"LISTEN_ADDRESS", LoopbackAddress(FreePort())}, {"GOOGLE_APPLICATION_CREDENTIALS", c.credentials}});
    std::string out;
    // False is the wanted result: the output ended without the step that follows the push setup.
    // The next check shows that the push setup itself was reached, so the failure lies there.
    EXPECT_FALSE(ReadUntil(*server, "msg=\"Setting up job runner\"", out)) << c.name << "\n" << out;
    EXPECT_NE(out.find("msg=\"Setting up firebase\""), std::string::npos) << c.name << "\n" << out;
    const int status = server->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.name << " " << status;
  }
}

TEST_F(StartupTest, AnUnreachablePushTokenEndpointIsLoggedAndAskedAgainWhileTheServerServes) {
  struct Case {
    const char* name;
    int status;  // the endpoint's answer until it comes up; 0: nothing listens
  } cases[] = {{"nothing listens", 0}, {"too many requests", 429}, {"unavailable", 503}};
  for (const Case& c : cases) {
    const unsigned short token_port = FreePort();
    const std::string address = LoopbackAddress(FreePort());
    // Written by the test and read by the responder, which may run on another thread. It is
    // declared before the endpoint, so it outlives the responder that refers to it.
    std::atomic<bool> up = false;
    auto respond = [&up, status = c.status](const test::SinkRequest&) {
      if (!up) return test::SinkResponse{status, {{"Content-Type", "application/json"}}, R"({"error":"busy"})"};
      return test::SinkResponse{200,
                                {{"Content-Type", "application/json"}},
                                R"({"access_token":"late","expires_in":3600,"token_type":"Bearer"})"};
    };
    std::optional<test::HttpSink> endpoint;
    // With status 0 no sink is made, and connections to the token port are refused while the
    // server starts.
    if (c.status != 0) {
      endpoint.emplace(test::SinkOptions{.port = token_port});
      endpoint->SetResponder(respond);
    }
    auto server = StartServer(
        {{"LISTEN_ADDRESS", address}, {"FCM_TOKEN_URL", "http://" + LoopbackAddress(token_port) + "/token"}});
    std::string out;
    ASSERT_TRUE(ReadUntil(*server, "msg=\"Serving at " + address + "\"", out)) << c.name << "\n" << out;
    const auto failed = out.find("level=ERROR");
    ASSERT_NE(failed, std::string::npos) << c.name << "\n" << out;
    // The search begins at the first error line, so the first ERROR in the log cannot come after
    // this message.
    EXPECT_NE(out.find("msg=\"Failed to reach the push token endpoint\" error=", failed), std::string::npos)
        << c.name << "\n"
        << out;
    util::Result<http::ClientResponse> page = Get("http://" + address + "/servers");
    ASSERT_TRUE(page) << c.name << " " << page.error().Message();
    EXPECT_EQ(page->status, 200) << c.name;

    // The endpoint comes up later and is asked without a restart.
    const std::size_t asked_before = endpoint ? endpoint->Requests().size() : 0;
    // From here the responder gives a token; in the case where nothing listened, the sink is
    // opened just below on the port the server already knows.
    up = true;
    if (!endpoint) {
      endpoint.emplace(test::SinkOptions{.port = token_port});
      endpoint->SetResponder(respond);
    }
    // Waits for one request more than were seen before, which has to come from the running server
    // by itself.
    std::vector<test::SinkRequest> requests = endpoint->WaitForRequests(asked_before + 1);
    ASSERT_GT(requests.size(), asked_before) << c.name;
    EXPECT_EQ(requests.back().method, "POST") << c.name;
    EXPECT_EQ(requests.back().target, "/token") << c.name;
    EXPECT_TRUE(requests.back().body.starts_with("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&"))
        << c.name << " " << requests.back().body;
    // Continues in the same log, past the line for serving, so the recovery is seen in the process
    // that reported the failure.
    EXPECT_TRUE(ReadUntil(*server, "msg=\"Reached the push token endpoint\"", out)) << c.name << "\n" << out;
    // Neither 429 nor 503 may count as a refusal, since refused credentials end the start, as the
    // test before this one shows.
    EXPECT_EQ(out.find("msg=\"Push credentials were refused\""), std::string::npos) << c.name << "\n" << out;
  }
}

TEST_F(StartupTest, DefaultListenAddress) {
  // StartServer unsets LISTEN_ADDRESS and the directory has no .env, so the built-in address
  // applies.
  auto server = StartServer({});
  std::string out;
  EXPECT_TRUE(ReadUntil(*server, "msg=\"Serving at :8090\"", out)) << out;
}

}  // namespace
}  // namespace orlane::app
