// The server list as the web interface receives it: the whole answer, byte for byte, with and
// without package statistics, for rows that exercise every escape and number form.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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
    std::string head;

    // The value of the answer's header field `name` ("" when absent).
    std::string Field(std::string_view name) const {
      const std::string prefix = "\r\n" + std::string(name) + ": ";
      const std::size_t at = head.find(prefix);
      if (at == std::string::npos) return "";
      const std::size_t from = at + prefix.size();
      return head.substr(from, head.find("\r\n", from) - from);
    }
  };

  Answer List(const std::string& target, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    common::Services services{io_.get_executor(), pool_, nullptr, nullptr, nullptr, nullptr};
    http::Handler handler = getServerList(services);
    http::HeaderMap headers;
    for (const auto& [name, value] : fields) headers.Add(name, value);
    http::Request request("GET", target, headers, "");
    RecordingWriter writer;
    Run(Answered(handler, request, writer));
    const std::string& wire = writer.Wire();
    return {writer.Status(), writer.Body(), wire.substr(0, wire.find("\r\n\r\n") + 2)};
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
    // An update adds no rows, so this relies on package_stats already having one for the server.
    // m-ctrl and m-new get no counts and are expected to be missing from the statistics variant.
    Sql("update package_stats set package_count = 20, update_count = 5, installed_count = 10, "
        "auto_installed_count = 3, available_count = 2 where server_id = 'm-quote'");
    // The counters not set here must come out as 0 in the answer.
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
  // Sorts by where each text occurs in the answer. A server that is missing gets npos and sorts
  // last, but it stays in the expected text, so the comparison below still fails.
  std::sort(found.begin(), found.end(),
            [&](const std::string& a, const std::string& b) { return stats.body.find(a) < stats.body.find(b); });
  std::string joined = "[";
  // The comma is left out while only "[" is there: two servers a and b give "[a" and then "[a,b".
  for (const std::string& server : found) joined += (joined.size() > 1 ? "," : "") + server;
  // Comparing the whole text also rules out extra servers, which searching for the expected ones
  // would not.
  EXPECT_EQ(stats.body, joined + "]\n");
}

TEST_F(ServerListTest, EmptyAndUnreadableLists) {
  // With no servers the answer must be an empty array, not null. This has to run before the rows
  // are inserted.
  EXPECT_EQ(List("/api/management/server").body, "[]\n");
  EXPECT_EQ(List("/api/management/server?with-stats").body, "[]\n");

  InsertOddServers();
  // A NULL status makes the whole list fail, unlike the NULL host name or memory of m-new, which
  // read as "" and 0. m-big is chosen because it appears in both variants; m-ctrl would be left
  // out of the one with statistics.
  Sql("update servers set status = null where machine_id = 'm-big'");
  for (const char* target : {"/api/management/server", "/api/management/server?with-stats"}) {
    Answer failed = List(target);
    EXPECT_EQ(failed.status, 500) << target;
    // The error is the whole body, so no part of the list may have gone out before it.
    EXPECT_EQ(failed.body, "{\"message\":\"Failed to fetch servers\",\"innerError\":{}}\n") << target;
  }
}

std::string Gunzip(const std::string& compressed) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  int result = Z_OK;
  while (result == Z_OK) {
    char buffer[16384];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(result, Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

const std::pair<std::string, std::string> kAcceptsGzip{"Accept-Encoding", "gzip, deflate, br"};

// A client that accepts gzip gets the same bytes compressed, under a tag of its own; one that
// sends no Accept-Encoding gets the plain answer as before, tagged too, and both are marked as
// varying by Accept-Encoding.
TEST_F(ServerListTest, GzipAnswersDecompressToThePlainBytes) {
  InsertOddServers();
  database::InsertManyServers(db_, 40);
  Sql("update package_stats set package_count = 1 where server_id ~ '^m[0-9]+$'");
  for (const char* target : {"/api/management/server", "/api/management/server?with-stats"}) {
    Answer plain = List(target);
    Answer gzip = List(target, {kAcceptsGzip});
    ASSERT_EQ(gzip.status, 200) << target;
    EXPECT_EQ(plain.Field("Content-Encoding"), "") << target;
    EXPECT_EQ(gzip.Field("Content-Encoding"), "gzip") << target;
    EXPECT_EQ(gzip.Field("Content-Length"), std::to_string(gzip.body.size())) << target;
    EXPECT_LT(gzip.body.size(), plain.body.size() / 4) << target;
    EXPECT_EQ(Gunzip(gzip.body), plain.body) << target;
    for (const Answer* answer : {&plain, &gzip}) EXPECT_EQ(answer->Field("Vary"), "Accept-Encoding") << target;
    EXPECT_EQ(gzip.Field("ETag").back(), '"');
    EXPECT_NE(plain.Field("ETag"), gzip.Field("ETag")) << target;
    EXPECT_FALSE(plain.Field("ETag").starts_with("W/")) << "strong tags: the bytes are the same each time";
    // The same rows give the same bytes and the same tag.
    EXPECT_EQ(List(target, {kAcceptsGzip}).body, gzip.body) << target;
    EXPECT_EQ(List(target).Field("ETag"), plain.Field("ETag")) << target;
  }

  // The plain list is the same byte for byte as for a client that never heard of compression.
  Sql("delete from servers where machine_id ~ '^m[0-9]+$'");
  Answer gzip = List("/api/management/server", {kAcceptsGzip});
  EXPECT_EQ(Gunzip(gzip.body), kPlainList);
  EXPECT_EQ(List("/api/management/server").body, kPlainList);
}

TEST_F(ServerListTest, TinyListsAreNotCompressed) {
  Answer empty = List("/api/management/server", {kAcceptsGzip});
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_EQ(empty.Field("Content-Encoding"), "");
  EXPECT_EQ(empty.Field("Vary"), "Accept-Encoding");
  EXPECT_EQ(List("/api/management/server", {kAcceptsGzip, {"If-None-Match", empty.Field("ETag")}}).status, 304);
}

// The tag of the answer a client holds gets 304 without a body while no row of the list changed;
// a change of any row, of a package counter in the list with statistics, a new or a deleted
// server gives a new tag and the whole answer again.
TEST_F(ServerListTest, ConditionalAnswersFollowEveryChangeOfTheRows) {
  InsertOddServers();
  database::InsertManyServers(db_, 20);
  Sql("update package_stats set package_count = 1 where server_id ~ '^m[0-9]+$'");
  struct Change {
    const char* name;
    const char* sql;
    bool in_plain;  // whether the list without statistics changes
    bool in_stats;  // whether the list with statistics changes
  };
  const std::vector<Change> changes = {
      {"uptime of one server", "update servers set uptime = uptime + 1 where machine_id = 'm7'", true, true},
      // m-ctrl has no packages, so it is not in the list with statistics.
      {"online mark", "update servers set is_online = not is_online where machine_id = 'm-ctrl'", true, false},
      {"package counter", "update package_stats set update_count = update_count + 1 where server_id = 'm-big'", false,
       true},
      {"communication token (not in the answer)",
       "update servers set communication_token = 'other' where machine_id = 'm7'", false, false},
      {"new server",
       "insert into servers (machine_id, communication_host, communication_port, communication_token, hoster, status, "
       "auto_update, firewall_enabled, sync_firewall, last_reported, cost, billing_period, server_name) values "
       "('m-late', 'late.example', 3, 'secret-9', 'sim', 0, true, false, false, 0, 0, 0, '')",
       true, false},
      {"server deleted", "delete from servers where machine_id = 'm-quote'", true, true},
  };
  for (const char* target : {"/api/management/server", "/api/management/server?with-stats"}) {
    for (const auto& encoding : std::vector<std::vector<std::pair<std::string, std::string>>>{{}, {kAcceptsGzip}}) {
      Answer first = List(target, encoding);
      const std::string tag = first.Field("ETag");
      ASSERT_FALSE(tag.empty()) << target;
      auto asking = [&](const std::string& held) {
        auto fields = encoding;
        fields.emplace_back("If-None-Match", held);
        return List(target, fields);
      };
      Answer unchanged = asking(tag);
      EXPECT_EQ(unchanged.status, 304) << target;
      EXPECT_EQ(unchanged.body, "") << target;
      EXPECT_EQ(unchanged.Field("ETag"), tag) << target;
      EXPECT_EQ(unchanged.Field("Vary"), "Accept-Encoding") << target;
      EXPECT_EQ(asking("W/" + tag).status, 304) << target;
      EXPECT_EQ(asking("\"older\", " + tag).status, 304) << target;
      EXPECT_EQ(asking("\"older\"").status, 200) << target;
      // The other coding's tag names other bytes.
      const std::string other =
          encoding.empty() ? List(target, {kAcceptsGzip}).Field("ETag") : List(target).Field("ETag");
      EXPECT_EQ(asking(other).status, 200) << target;
    }
  }

  std::string plain_tag = List("/api/management/server").Field("ETag");
  std::string stats_tag = List("/api/management/server?with-stats", {kAcceptsGzip}).Field("ETag");
  for (const Change& change : changes) {
    Sql(change.sql);
    Answer plain = List("/api/management/server", {{"If-None-Match", plain_tag}});
    EXPECT_EQ(plain.status, change.in_plain ? 200 : 304) << change.name;
    EXPECT_EQ(plain.Field("ETag") != plain_tag, change.in_plain) << change.name;
    plain_tag = plain.Field("ETag");
    Answer stats = List("/api/management/server?with-stats", {kAcceptsGzip, {"If-None-Match", stats_tag}});
    EXPECT_EQ(stats.status, change.in_stats ? 200 : 304) << change.name;
    EXPECT_EQ(stats.Field("ETag") != stats_tag, change.in_stats) << change.name;
    stats_tag = stats.Field("ETag");
  }
}

TEST_F(ServerListTest, LimitGivesTheFirstServersByHostName) {
  InsertOddServers();
  Answer first = List("/api/management/server?limit=2");
  EXPECT_EQ(first.status, 200);
  const std::size_t second_end = kPlainList.find("},{", kPlainList.find("},{") + 1);
  EXPECT_EQ(first.body, std::string(kPlainList.substr(0, second_end + 1)) + "]\n");
  EXPECT_EQ(List("/api/management/server?limit=100000").body, kPlainList);
  for (const char* target : {"/api/management/server?limit=0", "/api/management/server?limit=-1",
                             "/api/management/server?limit=2x", "/api/management/server?limit=",
                             "/api/management/server?limit=100001", "/api/management/server?with-stats&limit=2"}) {
    Answer refused = List(target);
    EXPECT_EQ(refused.status, 400) << target;
    EXPECT_NE(refused.body.find("Invalid limit"), std::string::npos) << target;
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
