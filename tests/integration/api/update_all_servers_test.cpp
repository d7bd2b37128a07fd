#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/ui/server.h"
#include "database/servers.h"
#include "http/request.h"
#include "http/response.h"
#include "support/response_writers.h"
#include "support/stalling_peers.h"
#include "support/test_database.h"

namespace orlane::api::ui {
namespace {

namespace asio = boost::asio;

class UpdateAllServersTest : public orlane::testing::DatabaseTest {
 protected:
  // The handler's answer; the loop runs only until the handler has returned.
  int Answer(http::Handler& handler) {
    http::Request request("PUT", "/api/management/server/all/package/update", {}, "");
    test::RecordingWriter writer;
    bool answered = false;
    asio::co_spawn(io_, handler(request, writer), [&](std::exception_ptr) { answered = true; });
    EXPECT_TRUE(RunUntil([&] { return answered; }));
    return writer.Status();
  }
};

TEST_F(UpdateAllServersTest, OnlyOneRunAtATime) {
  // Two online servers whose agents accept and never answer: a run hangs at the first of
  // them for the agents' silence limit, which outlasts this test.
  auto first = std::make_unique<test::SilentPeer>("127.64.0.1");
  auto second = std::make_unique<test::SilentPeer>("127.64.0.2");
  AddServer("first", {.agent = protocol::AgentEndpoint{"127.64.0.1", first->Port(), ""}});
  AddServer("second", {.agent = protocol::AgentEndpoint{"127.64.0.2", second->Port(), ""}});
  common::Services services{io_.get_executor(), pool_, nullptr, nullptr, nullptr, nullptr};
  http::Handler handler = updateAllServers(services);

  auto connections = [&] { return first->Accepted() + second->Accepted(); };
  // Read while the loop turns only until the answer is there: running it to the end would run
  // the detached update to its end too.
  auto statuses = [&] {
    std::optional<std::string> read;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto rows =
              co_await pool_->Query("select string_agg(status::text, ',' order by machine_id) as s from servers");
          read = rows ? std::string((*rows)[0].Text("s")) : rows.error().Message();
        },
        asio::detached);
    RunUntil([&] { return read.has_value(); });
    return read.value_or("the query did not finish");
  };

  EXPECT_EQ(Answer(handler), 202);
  ASSERT_TRUE(RunUntil([&] { return connections() == 1; })) << "the run did not start";
  const std::string running = first->Accepted() == 1 ? "2,0" : "0,2";
  EXPECT_EQ(statuses(), running);

  // A second request while the run goes on: answered alike, and it starts nothing. A second
  // run would take the other server, whose status is still 0, at once.
  EXPECT_EQ(Answer(handler), 202);
  RunUntil([&] { return connections() > 1; }, std::chrono::seconds(1));
  EXPECT_EQ(connections(), 1);
  EXPECT_EQ(statuses(), running);

  // The agents go away: the run fails through both servers and ends; then a new run may start.
  first.reset();
  second.reset();
  io_.restart();
  io_.run_for(std::chrono::seconds(5));
  EXPECT_EQ(statuses(), "0,0");
  auto third = std::make_unique<test::SilentPeer>("127.64.0.1");
  Sql("update servers set is_online = true, communication_port = " + std::to_string(third->Port()) +
      " where machine_id = 'first'");
  EXPECT_EQ(Answer(handler), 202);
  EXPECT_TRUE(RunUntil([&] { return third->Accepted() == 1; })) << "no new run after the first ended";
  third.reset();
  io_.restart();
  io_.run_for(std::chrono::seconds(5));
}

}  // namespace
}  // namespace orlane::api::ui
