// The server list as the web interface receives it: the whole answer, byte for byte, with and
// without package statistics, for rows that exercise every escape and number form.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/ui/server.h"
#include "http/request.h"
#include "http/response.h"
#include "integration/database/store_fixture.h"
#include "support/response_writers.h"

namespace orlane::api::ui {
namespace {

namespace asio = boost::asio;

using test::RecordingWriter;
using test::StuckWriter;

class ServerListTest : public database::StoreTest {
 protected:
  struct Answer {
    int status = 0;
    std::string body;
  };

  Answer List(const std::string& target) {
    common::Services services{io_.get_executor(), pool_, nullptr, nullptr, nullptr, nullptr};
    http::Handler handler = getServerList(services);
    http::Request request("GET", target, {}, "");
    RecordingWriter writer;
    Run(Answered(handler, request, writer));
    return {writer.Status(), writer.Body()};
  }

  // The handler's answer and the end the server adds when the handler returns.
  static asio::awaitable<void> Answered(http::Handler& handler, http::Request& request, RecordingWriter& writer) {
    co_await handler(request, writer);
    co_await writer.Finish();
  }

  void InsertOddServers() {
    Sql(R"(insert into servers (machine_id, communication_host, communication_port, communication_token, hoster,
             hostname, ram, uptime, is_online, status, auto_update, firewall_enabled, sync_firewall, last_reported,
             cost, billing_period, server_name, relay_server_id, relay_client_id) values
           ('m-quote', 'quote.example', 65535, 'secret-1', E'h\u00e9 \u65e5\u672c \U0001F600',
            E'say "hi" \\ back', 9223372036854775807, 0, false, 2, false, true, true, 7, 4.2, 12,
            '<b>&amp;</b>', 3, 4),
           ('m-ctrl', 'ctrl.example', 1, 'secret-2', 'sim', E'tab\tnew\nline\r\x01\x1f/', 1024, 86400, true, 1,
            true, false, false, 0, 0.1, 1, E'line\u2028sep\u2029end', null, null),
           ('m-big', 'big.example', 19120, 'secret-3', 'sim', 'alpha', 17179869184, 123456789, true, 3, true,
            false, true, 2, 123456.79, 0, 'big', null, null))");
    // Enrolled and not yet refreshed: host name, memory, uptime and the online flag are NULL.
    Sql(R"(insert into servers (machine_id, communication_host, communication_port, communication_token, hoster,
             status, auto_update, firewall_enabled, sync_firewall, last_reported, cost, billing_period,
             server_name) values ('m-new', 'new.example', 2, 'secret-4', 'sim', 0, true, false, false, 0, 1e-7, 0,
             ''))");
    Sql("update package_stats set package_count = 20, update_count = 5, installed_count = 10, "
        "auto_installed_count = 3, available_count = 2 where server_id = 'm-quote'");
    Sql("update package_stats set package_count = 1, installed_count = 1 where server_id = 'm-big'");
  }
};

// The list without statistics, in host name order (a server not yet refreshed last).
constexpr std::string_view kPlainList =
    "["
    R"json({"machineId":"m-big","hoster":"sim","communicationHost":"big.example","communicationPort":19120,"hostname":"alpha","ram":17179869184,"uptime":123456789,"status":3,"lastReported":2,"firewallEnabled":false,"syncFirewall":true,"cost":123456.79,"billingPeriod":0,"serverName":"big","isOnline":true,"autoUpdate":true},)json"
    R"json({"machineId":"m-quote","hoster":"hé 日本 😀","communicationHost":"quote.example","communicationPort":65535,"hostname":"say \"hi\" \\ back","ram":9223372036854775807,"uptime":0,"status":2,"lastReported":7,"firewallEnabled":true,"syncFirewall":true,"cost":4.2,"billingPeriod":12,"serverName":"\u003cb\u003e\u0026amp;\u003c/b\u003e","isOnline":false,"autoUpdate":false},)json"
    R"json({"machineId":"m-ctrl","hoster":"sim","communicationHost":"ctrl.example","communicationPort":1,"hostname":"tab\tnew\nline\r\u0001\u001f/","ram":1024,"uptime":86400,"status":1,"lastReported":0,"firewallEnabled":false,"syncFirewall":false,"cost":0.1,"billingPeriod":1,"serverName":"line\u2028sep\u2029end","isOnline":true,"autoUpdate":true},)json"
    R"json({"machineId":"m-new","hoster":"sim","communicationHost":"new.example","communicationPort":2,"hostname":"","ram":0,"uptime":0,"status":0,"lastReported":0,"firewallEnabled":false,"syncFirewall":false,"cost":1e-7,"billingPeriod":0,"serverName":"","isOnline":false,"autoUpdate":true})json"
    "]\n";

// The servers that have packages, each with its counters; the order is the database's.
const std::vector<std::string> kServersWithStats = {
    R"json({"machineId":"m-quote","hoster":"hé 日本 😀","communicationHost":"quote.example","communicationPort":65535,"hostname":"say \"hi\" \\ back","ram":9223372036854775807,"uptime":0,"status":2,"lastReported":7,"firewallEnabled":true,"syncFirewall":true,"cost":4.2,"billingPeriod":12,"serverName":"\u003cb\u003e\u0026amp;\u003c/b\u003e","isOnline":false,"autoUpdate":false,"packageStats":{"updateCount":5,"installedCount":10,"autoInstalledCount":3,"availableCount":2}})json",
    R"json({"machineId":"m-big","hoster":"sim","communicationHost":"big.example","communicationPort":19120,"hostname":"alpha","ram":17179869184,"uptime":123456789,"status":3,"lastReported":2,"firewallEnabled":false,"syncFirewall":true,"cost":123456.79,"billingPeriod":0,"serverName":"big","isOnline":true,"autoUpdate":true,"packageStats":{"updateCount":0,"installedCount":1,"autoInstalledCount":0,"availableCount":0}})json"};

TEST_F(ServerListTest, AnswersTheListByteForByte) {
  InsertOddServers();

  Answer plain = List("/api/management/server");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, kPlainList);

  // The statistics variant has no defined order: the expected servers in the order they were
  // found must make up the whole answer.
  Answer stats = List("/api/management/server?with-stats");
  EXPECT_EQ(stats.status, 200);
  std::vector<std::string> found = kServersWithStats;
  std::sort(found.begin(), found.end(),
            [&](const std::string& a, const std::string& b) { return stats.body.find(a) < stats.body.find(b); });
  std::string joined = "[";
  for (const std::string& server : found) joined += (joined.size() > 1 ? "," : "") + server;
  EXPECT_EQ(stats.body, joined + "]\n");
}

TEST_F(ServerListTest, EmptyAndUnreadableLists) {
  EXPECT_EQ(List("/api/management/server").body, "[]\n");
  EXPECT_EQ(List("/api/management/server?with-stats").body, "[]\n");

  InsertOddServers();
  Sql("update servers set status = null where machine_id = 'm-big'");
  for (const char* target : {"/api/management/server", "/api/management/server?with-stats"}) {
    Answer failed = List(target);
    EXPECT_EQ(failed.status, 500) << target;
    EXPECT_EQ(failed.body, "{\"message\":\"Failed to fetch servers\",\"innerError\":{}}\n") << target;
  }
}

TEST_F(ServerListTest, ClientsThatDoNotReadHoldNeitherBuildSlotsNorConnections) {
  // Enough servers that the answer is sent while the handler runs, not after it.
  database::InsertManyServers(db_, 150);
  auto pool = database::pg::Pool::Create(io_.get_executor(), {db_.ConnectionString(), 1});
  ASSERT_TRUE(pool);
  common::Services services{io_.get_executor(), *pool, nullptr, nullptr, nullptr, nullptr};
  http::Handler handler = getServerList(services);

  // More stuck clients than there are build slots, each on the one connection of the pool.
  struct Stuck {
    http::Request request{"GET", "/api/management/server", {}, ""};
    StuckWriter writer;
    asio::cancellation_signal gone;
  };
  const unsigned stuck_count = std::max(2u, std::thread::hardware_concurrency()) + 2;
  std::vector<std::unique_ptr<Stuck>> stuck;
  int ended = 0;
  for (unsigned i = 0; i < stuck_count; ++i) {
    Stuck& call = *stuck.emplace_back(std::make_unique<Stuck>());
    asio::co_spawn(io_, handler(call.request, call.writer),
                   asio::bind_cancellation_slot(call.gone.slot(), [&](std::exception_ptr) { ++ended; }));
  }
  // Each has its head sent and waits for its client to read the rest.
  ASSERT_TRUE(RunUntil([&] {
    return std::all_of(stuck.begin(), stuck.end(), [](const auto& call) { return call->writer.HeadSent(); });
  })) << "not every stuck client got the head of its answer";
  ASSERT_EQ(ended, 0);

  // A reading client still gets the whole list.
  http::Request request("GET", "/api/management/server", {}, "");
  RecordingWriter writer;
  bool answered = false;
  asio::co_spawn(io_, Answered(handler, request, writer), [&](std::exception_ptr) { answered = true; });
  ASSERT_TRUE(RunUntil([&] { return answered; }));
  EXPECT_EQ(writer.Status(), 200);
  EXPECT_NE(writer.Body().find("\"machineId\":\"m149\""), std::string::npos);

  for (auto& call : stuck) call->gone.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(RunUntil([&] { return ended == static_cast<int>(stuck_count); }))
      << ended << " of " << stuck_count << " stuck requests ended";
}

}  // namespace
}  // namespace orlane::api::ui
