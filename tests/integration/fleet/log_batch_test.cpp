#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "database/log.h"
#include "fleet/packages.h"
#include "protocol/messages.h"
#include "support/test_database.h"
#include "unit/protocol/scripted_agent.h"
#include "util/json.h"

namespace orlane::fleet {
namespace {

using protocol::testing::ScriptedAgent;

// A transaction's output from an agent of its own, stored through UpdatePackages. Every batch
// of lines is one insert and so one database transaction: rows of a batch share their xmin.
class LogBatchTest : public orlane::testing::DatabaseTest {
 protected:
  void TearDown() override {
    agent_io_.stop();
    if (agent_thread_.joinable()) agent_thread_.join();
  }

  // Streams the messages as one transaction's output and waits until it is stored.
  void Stream(const std::string& machine_id, const std::vector<std::string>& messages) {
    std::string script = "202 STREAM\n\n\n";
    for (const std::string& message : messages) {
      script += "203 STREAMING\n\n" + util::ToJson(protocol::StreamedLogMessage{{}, message}) + "\n";
    }
    script += "201 FIN\n";
    agent_ = std::make_unique<ScriptedAgent>(agent_io_, std::move(script), false, "127.64.0.1");
    agent_thread_ = std::thread([this] { agent_io_.run(); });
    database::Server server =
        AddServer(machine_id, {.agent = protocol::AgentEndpoint{agent_->Host(), agent_->Port(), ""}});
    // The list fetch afterwards finds nobody listening; the output is stored all the same.
    (void)Run(UpdatePackages(*pool_, server));
  }

  std::int64_t Number(const std::string& sql) {
    auto result = Run(pool_->Query(sql));
    EXPECT_TRUE(result) << result.error().Message();
    return std::stoll(std::string((*result)[0].Text(result->ColumnName(0))));
  }

  asio::io_context agent_io_;
  std::thread agent_thread_;
  std::unique_ptr<ScriptedAgent> agent_;
};

// Pending lines are bounded by their message bytes only: a line with an empty message counts
// nothing, so a stream of short lines gathers far more than a MiB in memory (each pending line
// holds a LogLine and, when written, two array elements and its part of two array literals).
TEST_F(LogBatchTest, ShortLinesStayWithinTheMemoryBoundOfPendingLines) {
  constexpr int kLines = 600'000;
  Stream("short", std::vector<std::string>(kLines, ""));
  EXPECT_EQ(Number("select count(*) from log_entries where server_id = 'short'"), kLines);
  const std::int64_t largest_batch = Number(
      "select max(n) from (select count(*) as n from log_entries where server_id = 'short' group by xmin::text) b");
  std::printf("largest batch: %lld lines\n", static_cast<long long>(largest_batch));
  // Counting only the LogLine records, a batch within 1 MiB holds at most this many lines.
  EXPECT_LE(largest_batch * static_cast<std::int64_t>(sizeof(database::LogLine)), std::int64_t{1} << 20);
}

// One line the database cannot store (a NUL byte) refuses its batch, and the fallback stores
// every other line of that batch with a statement of its own: an agent that writes such a line
// now and then takes the batching away.
TEST_F(LogBatchTest, OneUnstorableLineLeavesTheOtherLinesBatched) {
  constexpr int kLines = 5000;
  std::vector<std::string> messages(kLines, "Setting up package");
  messages[0] = std::string("bad\0line", 8);
  Stream("nul", messages);
  EXPECT_GE(Number("select count(*) from log_entries where server_id = 'nul'"), kLines - 1);
  EXPECT_LT(Number("select count(distinct xmin::text) from log_entries where server_id = 'nul'"), 100);
}

}  // namespace
}  // namespace orlane::fleet
