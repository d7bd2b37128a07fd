// The routes beside the API that operators' tools read: /healthz, /readyz and /metrics, on the
// real program.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "support/api_server_test.h"
#include "support/server_process.h"
#include "support/simulated_fleet.h"
#include "support/test_database.h"
#include "support/test_peers.h"

namespace orlane {
namespace {

using test::Contains;

// SetUp gives the server this value and Scrape sends it back. The test also searches the scrape
// for it, so it has to be text that could not turn up there by chance.
constexpr const char* kMetricsToken = "e2e-metrics-token-0123456789";

// The value of the sample `series` (name and labels exactly as written) in a scrape.
std::optional<double> Sample(const std::string& scrape, const std::string& series) {
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    // The added space makes the whole series name match: without it a name that is the start of a
    // longer one would take that one's line. The number starts right after the space, hence size()
    // + 1.
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  // A missing series stays distinct from one whose value is 0. Callers use value_or(0) where a
  // counter may not exist yet, and compare directly where the series has to be there.
  return std::nullopt;
}

// promtool's verdict on a scrape: its exit status and what it printed.
std::pair<int, std::string> Promtool(const std::string& scrape) {
  const std::string file = std::string(ORLANE_BINARY_DIR) + "/metrics-e2e-scrape.txt";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // promtool opens the file.
  std::ofstream(file) << scrape;
  // popen hands over standard output alone, so 2>&1 brings promtool's complaints into the same
  // text.
  FILE* pipe = popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "cannot run promtool"};
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // pclose waits for the shell and returns a wait status, not an exit code, so the macros below
  // unpack it. A shell ended by a signal becomes -1; a promtool that is not installed gives the
  // shell's 127, and the test fails.
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class MetricsE2E : public test::ApiServerTest {
 protected:
  void SetUp() override {
    auto environment = test::ServerEnvironment(db_, idp_, relay_);
    environment["METRICS_ENABLED"] = "true";
    environment["METRICS_TOKEN"] = kMetricsToken;
    server_ = std::make_unique<test::ServerProcess>(environment);
    // A fatal failure in SetUp keeps the test body from running, so no scrape is taken while the
    // refresh at start is still under way.
    ASSERT_TRUE(RefreshAtStartEnded()) << "the refresh at start did not end";
  }
  std::string Scrape() {
    auto answer = Call("GET", "/metrics", std::string("Bearer ") + kMetricsToken);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.content_type, "text/plain; version=0.0.4; charset=utf-8");
    return answer.body;
  }
};

TEST_F(MetricsE2E, ScrapeCountsWhatHappenedAndIsValidExpositionText) {
  testing::SimulatedFleet fleet(FleetOptions(1, {"--address", "127.69.0.1"}));
  // Counters are compared as differences from this scrape, because requests made during SetUp may
  // have moved them already.
  const std::string before = Scrape();
  // Label order and quoting have to be exactly as the server writes them, since Sample compares
  // text and does not parse labels.
  const std::string refused =
      "orlane_http_requests_total{route=\"/api/management/server\",method=\"GET\",status=\"401\"}";
  const std::string page = "orlane_http_requests_total{route=\"/*\",method=\"GET\",status=\"200\"}";
  const std::string sysinfo = "orlane_agent_requests_total{command=\"SYSINFO\",outcome=\"ok\"}";

  EXPECT_EQ(Call("GET", "/", "").status, 200);
  EXPECT_EQ(Call("GET", "/servers/some-page", "").status, 200);
  EXPECT_EQ(Call("GET", "/api/management/server", "").status, 401);
  EXPECT_EQ(Call("GET", "/api/no/such/route", Bearer()).status, 404);
  auto enrolled = Call("POST", "/api/server/enroll", std::string("Bearer ") + test::kRegistrationKey,
                       test::EnrolmentBody(fleet.Agent(0)));
  EXPECT_EQ(enrolled.status, 204) << enrolled.body;

  // Refused scrapes: no token, another token, a token of the same length.
  EXPECT_EQ(Call("GET", "/metrics", "").status, 401);
  EXPECT_EQ(Call("GET", "/metrics", "Bearer wrong").status, 401);
  // It differs from the real token in its last character alone, so a check of the length or of a
  // prefix would let it through.
  std::string same_length(kMetricsToken);
  same_length.back() = 'x';
  EXPECT_EQ(Call("GET", "/metrics", "Bearer " + same_length).status, 401);

  const std::string after = Scrape();
  EXPECT_EQ(Sample(after, refused).value_or(0) - Sample(before, refused).value_or(0), 1) << after;
  EXPECT_EQ(Sample(after, page).value_or(0) - Sample(before, page).value_or(0), 2) << after;
  EXPECT_GE(Sample(after, "orlane_http_requests_total{route=\"unmatched\",method=\"GET\",status=\"404\"}").value_or(0),
            1);
  // Without value_or a missing series fails here. The three are the refused scrapes above; the
  // accepted ones carry status 200.
  EXPECT_EQ(Sample(after, "orlane_http_requests_total{route=\"/metrics\",method=\"GET\",status=\"401\"}"), 3);
  EXPECT_EQ(Sample(after, "orlane_http_requests_total{route=\"/api/server/enroll\",method=\"POST\",status=\"204\"}"),
            1);
  EXPECT_GE(Sample(after, "orlane_http_request_duration_seconds_count{route=\"/api/server/enroll\",method=\"POST\"}")
                .value_or(0),
            1);
  // At least one, not exactly one, because the server may ask the agent more than once between the
  // two scrapes.
  EXPECT_GE(Sample(after, sysinfo).value_or(0) - Sample(before, sysinfo).value_or(0), 1) << after;
  EXPECT_EQ(Sample(after, "orlane_servers{state=\"online\"}"), 1);
  // The series has to be present with the value 0: an absent one gives nullopt, which does not
  // equal 0.
  EXPECT_EQ(Sample(after, "orlane_servers{state=\"offline\"}"), 0);
  EXPECT_GE(Sample(after, "orlane_job_runs_total{job=\"refresh-packages\"}").value_or(0), 1);
  EXPECT_EQ(Sample(after, "orlane_http_open_event_streams"), 0);
  EXPECT_GT(Sample(after, "process_resident_memory_bytes").value_or(0), 1e6);
  EXPECT_GT(Sample(after, "orlane_database_pool_size").value_or(0), 0);
  // No request path that matched no route, and no secret, becomes part of the text.
  EXPECT_FALSE(Contains(after, "/api/no/such/route"));
  EXPECT_FALSE(Contains(after, "/servers/some-page"));
  EXPECT_FALSE(Contains(after, kMetricsToken));
  EXPECT_FALSE(Contains(after, fleet.Agent(0).endpoint.token));
  EXPECT_FALSE(Contains(after, test::kRegistrationKey));

  auto [status, output] = Promtool(after);
  EXPECT_EQ(status, 0) << output << "\n" << after;
  std::printf("promtool check metrics: exit %d%s%s\n", status, output.empty() ? "" : ": ", output.c_str());

  // Health and readiness on the same stack, signed in or not.
  auto health = Call("GET", "/healthz", "");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  auto ready = Call("GET", "/readyz", "");
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.body, "{\"database\":\"ok\",\"identityProvider\":\"ok\",\"push\":\"ok\"}\n");
  std::printf("readyz (healthy): %d %s", ready.status, ready.body.c_str());
}

// A plain TEST with its own cluster, since it stops the database and must not do that to one that
// other tests use.
TEST(HealthE2E, MetricsAreOffByDefaultAndReadinessNamesAStoppedDatabase) {
  testing::OwnCluster cluster;
  ASSERT_FALSE(cluster.Url().empty());
  testing::TestDatabase db(cluster.Url());
  test::TestIdentityProvider idp;
  test::RelayFake relay;
  // Declared last, so it is destroyed first, while the database and the two peers still exist. The
  // environment has no METRICS_ENABLED, which is why /metrics answers 404 below.
  test::ServerProcess server(test::ServerEnvironment(db, idp, relay));

  auto metrics = test::SendHttp("GET", server.Url("/metrics"));
  EXPECT_EQ(metrics.status, 404);
  EXPECT_EQ(metrics.body, "404 page not found\n");
  // Ready before the shutdown, so the 503 further down can be put down to the stopped database.
  EXPECT_EQ(test::SendHttp("GET", server.Url("/readyz")).status, 200);

  cluster.ShutDown();
  auto unready = test::SendHttp("GET", server.Url("/readyz"));
  EXPECT_EQ(unready.status, 503) << unready.body;
  EXPECT_EQ(unready.content_type, test::kJsonContent);
  // Only the state: the database's own text would name its socket, host, port or user to anyone.
  EXPECT_TRUE(unready.body.starts_with("{\"database\":\"unreachable\",")) << unready.body;
  EXPECT_TRUE(Contains(unready.body, "\"identityProvider\":\"ok\"")) << unready.body;
  EXPECT_FALSE(Contains(unready.body, "socket") || Contains(unready.body, "postgres")) << unready.body;
  std::printf("readyz (database stopped): %d %s", unready.status, unready.body.c_str());
  // The process still serves.
  EXPECT_EQ(test::SendHttp("GET", server.Url("/healthz")).status, 200);

  // The cluster runs again before the server and the database object are destroyed at the end of
  // the scope.
  cluster.StartAgain();
}

}  // namespace
}  // namespace orlane
