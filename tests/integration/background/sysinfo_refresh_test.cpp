// The system information refresh against simulated agents and a real database.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/common/context.h"
#include "api/ui/server.h"
#include "background/sysinfo.h"
#include "database/migrate.h"
#include "integration/background/refresh_fixture.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/simulated_fleet.h"
#include "support/time_limits.h"
#include "unit/protocol/scripted_agent.h"

namespace orlane::background {
namespace {

namespace asio = boost::asio;
using orlane::testing::SimulatedFleet;

// The agent's clock of the payloads: 23 hours behind the server's (less than a day off, so it is
// stored), to the microsecond.
const util::TimePoint kAgentTime =
    std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now() - std::chrono::hours(23));

// Options for a SimulatedFleet of this many agents. The extra ones go last, so a test adds a fault
// or a delay and keeps the rest. Tests read the endpoints back from the fleet instead of assuming
// a port.
std::vector<std::string> Fleet(int agents, std::vector<std::string> extra = {}) {
  std::vector<std::string> options = {"--agents", std::to_string(agents), "--port", "0", "--address", "127.66.0.1"};
  options.insert(options.end(), extra.begin(), extra.end());
  return options;
}

// Joins without escaping, for comparing whole lists in one expectation. A comma is added once
// there is text before it: {"a", ""} gives "a,", but {"", "a"} gives just "a".
std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : ",") + text;
  return out;
}

// True if one single line contains both texts; a match of each in different lines does not count.
// With b left empty only a matters, since an empty text is found in every line.
bool Has(const std::vector<std::string>& lines, const std::string& a, const std::string& b = "") {
  for (const std::string& line : lines) {
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
  }
  return false;
}

// The tests reach the job at three depths: Run for the whole server list, RefreshServer for one
// agent asked over a socket, and updateServerData for a payload handed over directly. In the last
// case the server's address is a closed port, because nobody is asked.
class SysinfoRefreshTest : public testing::RefreshTest {
 protected:
  // A new job for each call. What one refresh leaves for the next is therefore in the database,
  // not in the job.
  RefreshSysinfoJob Job() { return RefreshSysinfoJob{pool_, notifier_}; }

  // The rows of one column, in order, as one comma-separated text.
  std::string Column(const std::string& sql) {
    // NULL reads as an empty text here, so queries in which NULL matters turn it into 'null'
    // themselves. A failed query throws, which ends the test with the database's message instead
    // of a misleading comparison.
    auto result = Run(pool_->Query(sql));
    if (!result) throw std::runtime_error(result.error().Message());
    std::vector<std::string> values;
    for (int i = 0; i < result->RowCount(); ++i) values.emplace_back((*result)[i].Text(result->ColumnName(0)));
    return Joined(values);
  }

  // A system information answer with one of everything, values chosen by the test.
  static sysinfo::SystemInformation Payload(const std::string& machine_id) {
    sysinfo::SystemInformation info;
    info.MachineId = machine_id;
    info.Hostname = "crafted";
    info.Ram = 8192;
    info.Uptime = 77;
    // The clock speeds, like the usages below, are sums of powers of two (2100.5, 2200.25), so
    // they come back from the database as the same text and can be compared exactly.
    info.Cpu = {"GenuineIntel", "Xeon", "x86_64", 2, {{2100.5, "cpu0"}, {2200.25, "cpu1"}}};
    info.Os = {"12 (bookworm)", "Debian GNU/Linux"};
    // One IPv4 and one IPv6 address on the same interface, so that both values of is_v6 are
    // stored.
    info.Interfaces = {{{"10.0.0.2", "fe80::1"}, "52:54:00:00:00:01", "eth0"},
                       {{"127.0.0.1"}, "00:00:00:00:00:00", "lo"}};
    info.Partitions = {{"/dev/sda1", 1000, "ext4", "/"}, {"overlay", 500, "overlay", "/var/lib/docker"}};
    sysinfo::BlockDevice disk;
    disk.Name = "sda";
    disk.Capacity = 1000;
    // Temperatures are in thousandths of the unit alerts use: a reading of 61000 raises an alert
    // with the value 61. The critical limit and the family stay unset and must be stored as NULL.
    disk.WarningTemperature = 55000;
    info.BlockDevices = {disk};
    info.DataPoint.Timestamp = kAgentTime;
    // The data point must be stored under the enrolled server's id, whatever stands here.
    info.DataPoint.ServerId = "ignored";
    // With totals of 100 for RAM and swap, a used amount reads directly as a percentage: 50 here
    // is half, and a test that sets 95 means 95%.
    info.DataPoint.RamTotal = 100;
    info.DataPoint.RamUsed = 50;
    info.DataPoint.SwapTotal = 100;
    info.DataPoint.Cpus = {{12.5f, "cpu0"}, {30.25f, "cpu1"}};
    info.DataPoint.Disks = {{500, 1000, 500, "/dev/sda1"}};
    // No temperature: the row must keep NULL, not 0.
    info.DataPoint.BlockDevices = {{"sda", std::nullopt, 100, 5}};
    return info;
  }
};

TEST_F(SysinfoRefreshTest, StoresTheAgentsAnswerAndReplacesItOnTheNextRefresh) {
  SimulatedFleet fleet(Fleet(1));
  const auto& agent = fleet.Agent(0);
  database::Server server = AddAgent(agent.endpoint, agent.machine_id, "before");

  // The expected values come from the agent itself, asked once directly; RefreshServer then asks
  // it again. Inventory is compared by value, but the data point only by its number of rows, as
  // its measurements belong to another answer.
  auto reported = Run(Job().collectInfo(server, "V3"));
  ASSERT_TRUE(reported) << reported.error().Message();
  const sysinfo::SystemInformation& info = *reported;
  ASSERT_TRUE(Run(Job().RefreshServer(server)));

  const std::string id = "'" + server.MachineId + "'";
  EXPECT_EQ(Scalar("select hostname from servers where machine_id = " + id), info.Hostname);
  EXPECT_EQ(Scalar("select ram from servers where machine_id = " + id), std::to_string(info.Ram));
  EXPECT_EQ(Scalar("select is_online from servers where machine_id = " + id), "t");

  // Built in the order of the answer, to match rows read in id order. This also checks that rows
  // are inserted in the order reported.
  std::vector<std::string> names, macs, addresses;
  for (const auto& i : info.Interfaces) {
    names.push_back(i.Name);
    macs.push_back(i.Mac);
    for (const auto& a : i.Addresses)
      addresses.push_back(i.Name + "/" + a + (a.find(':') != std::string::npos ? "/6" : "/4"));
  }
  EXPECT_EQ(Column("select name from interfaces where server_id = " + id + " order by id"), Joined(names));
  EXPECT_EQ(Column("select mac from interfaces where server_id = " + id + " order by id"), Joined(macs));
  EXPECT_EQ(Column("select i.name || '/' || a.address || case when a.is_v6 then '/6' else '/4' end from addresses a "
                   "join interfaces i on i.id = a.interface_id where i.server_id = " +
                   id + " order by a.id"),
            Joined(addresses));
  std::vector<std::string> partitions, cores;
  for (const auto& p : info.Partitions) partitions.push_back(p.Name + "@" + p.Mountpoint);
  for (const auto& c : info.Cpu.Cores) cores.push_back(c.Id);
  EXPECT_EQ(Column("select name || '@' || mount_point from partitions where server_id = " + id + " order by id"),
            Joined(partitions));
  EXPECT_EQ(Column("select c.name from cpu_cores c join cpus p on p.id = c.cpu_id where p.server_id = " + id +
                   " order by c.id"),
            Joined(cores));
  EXPECT_EQ(Column("select name from operating_systems where server_id = " + id), info.Os.Name);
  EXPECT_EQ(Column("select name from block_devices where server_id = " + id), info.BlockDevices[0].Name);
  EXPECT_EQ(Count("select count(*) from data_point where server_id = " + id), 1);
  // The tail of a count over any of the data point's child tables: it follows the table name
  // directly and gives it the alias d. It covers all data points of the server, so the counts grow
  // with each refresh.
  const std::string values = " d join data_point p on p.id = d.data_point_id where p.server_id = " + id;
  EXPECT_EQ(Count("select count(*) from cpu_data_point" + values), static_cast<int>(info.DataPoint.Cpus.size()));
  EXPECT_EQ(Count("select count(*) from disk_data_point" + values), static_cast<int>(info.DataPoint.Disks.size()));
  EXPECT_EQ(Count("select count(*) from block_device_data_point" + values),
            static_cast<int>(info.DataPoint.BlockDevices.size()));

  // The second refresh replaces the inventory and adds a data point of its own.
  ASSERT_TRUE(Run(Job().RefreshServer(server)));
  EXPECT_EQ(Column("select name from interfaces where server_id = " + id + " order by id"), Joined(names));
  // The same count as after the first refresh: had the old interfaces stayed, each address would
  // be there twice.
  EXPECT_EQ(
      Count("select count(*) from addresses a join interfaces i on i.id = a.interface_id where i.server_id = " + id),
      static_cast<int>(addresses.size()));
  EXPECT_EQ(Count("select count(*) from cpu_cores c join cpus p on p.id = c.cpu_id where p.server_id = " + id),
            static_cast<int>(cores.size()));
  EXPECT_EQ(Count("select count(*) from operating_systems where server_id = " + id), 1);
  // History, unlike inventory, accumulates: two data points after two refreshes, and twice the CPU
  // rows below.
  EXPECT_EQ(Count("select count(distinct id) from data_point where server_id = " + id), 2);
  EXPECT_EQ(Count("select count(*) from cpu_data_point" + values), 2 * static_cast<int>(info.DataPoint.Cpus.size()));
}

TEST_F(SysinfoRefreshTest, AnAgentRefusingV3IsAskedWithV2) {
  SimulatedFleet fleet(Fleet(1, {"--fault", "refuse-v3=all"}));
  const auto& agent = fleet.Agent(0);
  database::Server server = AddAgent(agent.endpoint, agent.machine_id, "old-agent");
  test::LogCapture log;
  ASSERT_TRUE(Run(Job().RefreshServer(server)));
  auto lines = log.Lines();
  // The refusal is logged before the fallback and is not the refresh's result: RefreshServer
  // succeeds with the V2 answer, which leaves the server online with one data point.
  EXPECT_TRUE(Has(lines, "msg=\"Sysinfo request failed\"", "status_code=400")) << Joined(lines);
  EXPECT_TRUE(Has(lines, "msg=\"Fetching sysinfo using V3 failed, use V2\""));
  EXPECT_TRUE(Has(lines, "msg=\"Finished updating server information\"", "server=old-agent"));
  EXPECT_EQ(Scalar("select is_online from servers where machine_id = '" + agent.machine_id + "'"), "t");
  EXPECT_EQ(Count("select count(*) from data_point where server_id = '" + agent.machine_id + "'"), 1);
}

// Answers every connection on a loopback port with the same text and counts the requests.
class CountingAgent {
 public:
  // Port 0 lets the system pick a free port, which Endpoint reads back. The thread starts last,
  // when the acceptor and the answer that Serve uses already exist.
  explicit CountingAgent(std::string answer)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), answer_(std::move(answer)) {
    asio::co_spawn(io_, Serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping makes run return even though Serve still waits for a connection. The join must come
  // before the members go: Serve's thread uses them, and destroying a joinable std::thread ends
  // the process.
  ~CountingAgent() {
    io_.stop();
    thread_.join();
  }
  protocol::AgentEndpoint Endpoint() const { return {"127.0.0.1", acceptor_.local_endpoint().port(), "token-count"}; }
  int Requests() const { return requests_; }

 private:
  // Serves one connection at a time until accepting fails. Each socket closes at the end of its
  // turn, which tells the client that the answer is complete.
  asio::awaitable<void> Serve() {
    for (;;) {
      auto [accept_ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (accept_ec) co_return;
      std::string request;
      // Without a completion condition this reads until the client closes its sending side. That
      // end arrives as an error, which as_tuple returns instead of throwing, so the loop goes on
      // and the request is counted once it was read whole.
      co_await asio::async_read(socket, asio::dynamic_buffer(request), asio::as_tuple(asio::use_awaitable));
      ++requests_;
      // The result is dropped on purpose of the loop: a client that hangs up in the middle of a
      // long answer must not keep the next request from being counted.
      co_await asio::async_write(socket, asio::buffer(answer_), asio::as_tuple(asio::use_awaitable));
    }
  }

  // Declared before the acceptor, which is constructed from it and must be destroyed before it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string answer_;
  // Written on the agent's thread and read on the test's.
  std::atomic<int> requests_ = 0;
  std::thread thread_;
};

TEST_F(SysinfoRefreshTest, AnOversizeAnswerFailsWithTheSizeErrorAndIsNotAskedAgainWithV2) {
  // Five MB of zeros: far below the bound of package lists, but each would become a JSON value.
  std::string answer = "200 OK\n[";
  // 2,500,000 times two bytes is 5,000,000 bytes, past the 4,194,304 allowed for a system
  // information answer.
  for (int i = 0; i < 2'500'000; ++i) answer += "0,";
  answer += "0]\n";
  CountingAgent agent(answer);
  database::Server server = AddAgent(agent.Endpoint(), "oversize", "oversize");

  test::LogCapture log;
  util::Status refreshed = Run(Job().RefreshServer(server));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().Message(), "answer longer than 4194304 bytes");
  // A second request would be the V2 attempt. Asking again could only bring the same oversize
  // answer, so this failure, unlike a refused V3, ends the refresh at once.
  EXPECT_EQ(agent.Requests(), 1);
  EXPECT_TRUE(Has(log.Lines(), "msg=\"Failed to collect sysinfo\" server=oversize",
                  "error=\"answer longer than 4194304 bytes\""));
  EXPECT_EQ(Count("select count(*) from data_point where server_id = 'oversize'"), 0);
}

TEST_F(SysinfoRefreshTest, AnAgentThatCannotBeAskedIsMarkedOfflineAndKeepsItsData) {
  SimulatedFleet fleet(Fleet(1, {"--fault", "bad-json=all"}));
  struct Case {
    std::string name;
    protocol::AgentEndpoint agent;
    std::string logged;  // once per protocol version
  } cases[] = {
      {"unreachable", ClosedPort("127.66.1.1"), "msg=\"Failed to connect to server\""},
      {"broken answer", fleet.Agent(0).endpoint, "msg=\"Failed to send sysinfo request\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array is the case's index, so the servers are "offline-0"
    // and "offline-1" and the cases share no rows.
    const std::string machine_id = "offline-" + std::to_string(&c - cases);
    database::Server server = AddAgent(c.agent, machine_id, "gone");
    // AddAgent enrolls servers as offline. Set online first, the flag can only read "f" afterwards
    // if the refresh cleared it.
    Sql("update servers set is_online = true where machine_id = '" + machine_id + "'");
    test::LogCapture log;
    util::Status refreshed = Run(Job().RefreshServer(server));
    EXPECT_FALSE(refreshed);
    // One failure for V3 and one for V2, as these errors do lead to the second attempt; the
    // refresh as a whole is then reported once.
    EXPECT_EQ(log.LinesContaining(c.logged).size(), 2u);
    EXPECT_EQ(log.LinesContaining("msg=\"Failed to collect sysinfo\" server=gone").size(), 1u);
    EXPECT_EQ(Scalar("select is_online from servers where machine_id = '" + machine_id + "'"), "f");
    EXPECT_EQ(Count("select count(*) from data_point where server_id = '" + machine_id + "'"), 0);
  }
}

TEST_F(SysinfoRefreshTest, RunRefreshesEveryServer) {
  SimulatedFleet fleet(Fleet(3));
  for (const auto& agent : fleet.Agents()) AddAgent(agent.endpoint, agent.machine_id, "h-" + agent.machine_id);
  AddAgent(ClosedPort("127.66.1.2"), "unreachable", "zzz");
  // Online beforehand, so that the last expectation shows the run marking it offline rather than
  // the state it was enrolled in.
  Sql("update servers set is_online = true where machine_id = 'unreachable'");
  // Run returns once the tasks are started; the test loop runs until they are done.
  Run(Job().Run());
  EXPECT_EQ(Count("select count(distinct server_id) from data_point"), 3);
  EXPECT_EQ(Count("select count(*) from servers where is_online"), 3);
  EXPECT_EQ(Scalar("select is_online from servers where machine_id = 'unreachable'"), "f");
}

TEST_F(SysinfoRefreshTest, ARunRefreshesAtMostItsConcurrencyAtOnceInListOrder) {
  // Slow agents: without the limit every refresh would start before the first one ends.
  SimulatedFleet fleet(Fleet(10, {"--fault", "slow=all", "--slow-delay", "200"}));
  std::vector<std::string> hostnames;
  for (const auto& agent : fleet.Agents()) {
    // Numbers from 10 keep two digits, so text order equals list order: "h-10" to "h-19", then
    // "h-99". Counting from 0 would sort "h-10" before "h-2".
    hostnames.push_back("h-" + std::to_string(hostnames.size() + 10));
    AddAgent(agent.endpoint, agent.machine_id, hostnames.back());
  }
  AddAgent(ClosedPort("127.66.1.2"), "unreachable", "h-99");
  hostnames.push_back("h-99");
  test::LogCapture log;
  // Kept in a variable so that its limit can be set before the run; the other tests use the job's
  // own default.
  RefreshSysinfoJob job = Job();
  job.concurrency = 3;
  Run(job.Run());

  // Replays the log as a counter: a start adds one, a finish or a failure takes one away, and the
  // highest value is the number of refreshes that overlapped. The unreachable server must give its
  // place back too, or working would not return to 0.
  std::vector<std::string> started;
  std::size_t working = 0;
  std::size_t most = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find("msg=\"Refreshing sysinfo for server\"") != std::string::npos) {
      // Skips the 7 characters of "server=" and takes the rest of the line, which works as long as
      // the server is the line's last attribute.
      started.push_back(line.substr(line.find("server=") + 7));
      most = std::max(most, ++working);
    } else if (line.find("msg=\"Finished updating server information\"") != std::string::npos ||
               line.find("msg=\"Failed to collect sysinfo\"") != std::string::npos) {
      // An end without a start would wrap the unsigned counter around to a huge number.
      ASSERT_GT(working, 0u);
      --working;
    }
  }
  // Equality, not just an upper bound: a run that worked one by one would respect the limit but
  // fail here.
  EXPECT_EQ(most, 3u);
  EXPECT_EQ(working, 0u);
  EXPECT_EQ(Joined(started), Joined(hostnames)) << "started in host name order";
  // Eleven servers were listed; the unreachable one stores no data point.
  EXPECT_EQ(Count("select count(distinct server_id) from data_point"), 10);
}

TEST_F(SysinfoRefreshTest, ARunLeavesConnectionsForOtherUsers) {
  SimulatedFleet fleet(Fleet(40));
  for (const auto& agent : fleet.Agents()) AddAgent(agent.endpoint, agent.machine_id, "h-" + agent.machine_id);
  test::LogCapture log;
  auto finished = [&] { return log.LinesContaining("msg=\"Finished updating server information\"").size(); };
  // Once the run stores its first answers, the others wait for their turn; a statement of
  // someone else then gets a connection at once instead of queueing behind all of them.
  std::size_t finished_when_served = 0;
  auto probe = [&]() -> asio::awaitable<void> {
    // The short poll interval matters: the query has to be sent soon after the first refresh
    // finishes, while many of the 40 are still to come.
    EXPECT_TRUE(co_await test::AsyncWaitUntil([&] { return finished() > 0; }, std::chrono::seconds(20),
                                              std::chrono::milliseconds(2)))
        << "no refresh finished";
    auto served = co_await pool_->Query("select 1");
    EXPECT_TRUE(served);
    finished_when_served = finished();
  };
  // Only queued here; it runs beside the refreshes once the next line turns the loop. The probe
  // and the variables it captures must outlive that run.
  asio::co_spawn(io_, probe(), asio::detached);
  Run(Job().Run());
  EXPECT_EQ(finished(), 40u);
  // A query that had to queue behind all the refreshes would be served with nearly 40 of them
  // finished.
  EXPECT_LT(finished_when_served, 20u);
}

TEST_F(SysinfoRefreshTest, StoresExactlyWhatTheAgentReported) {
  database::Server server = AddAgent(ClosedPort("127.66.1.3"), "crafted-id", "crafted");
  test::LogCapture log;
  // The data point takes the agent's time; the rows belong to the enrolled machine even when
  // the agent reports another id.
  sysinfo::SystemInformation info = Payload("another-id");
  Run(Job().updateServerData(server, info));
  EXPECT_TRUE(Has(log.Lines(), "msg=\"Agent reported another machine id\"", "reported=another-id"));
  // Joined to text, a boolean becomes "true" or "false", while a boolean column read on its own
  // gives "t" or "f".
  EXPECT_EQ(Column("select address || ':' || is_v6 from addresses order by id"),
            "10.0.0.2:false,fe80::1:true,127.0.0.1:false");
  // Compared inside the database, so that neither the session's time zone nor its text format
  // matters. Equality holds because kAgentTime is cut to microseconds, the resolution of a
  // timestamptz.
  EXPECT_EQ(Column("select \"timestamp\" = '" + util::FormatRfc3339(kAgentTime) +
                   "'::timestamptz from data_point where server_id = 'crafted-id'"),
            "t");
  EXPECT_EQ(Column("select coalesce(temperature::text, 'null') || '/' || power_on_time from block_device_data_point"),
            "null/100");
  EXPECT_EQ(Column("select coalesce(family, 'null') || '/' || warning_temperature || '/' || "
                   "coalesce(critical_temperature::text, 'null') from block_devices where server_id = 'crafted-id'"),
            "null/55000/null");
  EXPECT_EQ(Column("select clock_speed from cpu_cores order by id"), "2100.5,2200.25");
  EXPECT_EQ(Column("select usage || '@' || cpu_id from cpu_data_point order by cpu_id"), "12.5@cpu0,30.25@cpu1");
  EXPECT_EQ(Column("select hostname || '/' || ram || '/' || uptime || '/' || is_online from servers"),
            "crafted/8192/77/true");
  EXPECT_EQ(Count("select count(*) from servers where machine_id = 'another-id'"), 0);

  // An answer with empty lists removes those rows.
  info.Interfaces.clear();
  info.Partitions.clear();
  info.BlockDevices.clear();
  info.Cpu.Cores.clear();
  Run(Job().updateServerData(server, info));
  EXPECT_EQ(Count("select count(*) from interfaces"), 0);
  EXPECT_EQ(Count("select count(*) from addresses"), 0);
  EXPECT_EQ(Count("select count(*) from partitions"), 0);
  EXPECT_EQ(Count("select count(*) from block_devices"), 0);
  EXPECT_EQ(Count("select count(*) from cpu_cores"), 0);
  EXPECT_EQ(Count("select count(*) from cpus"), 1);
  EXPECT_EQ(Count("select count(*) from data_point"), 2);
}

TEST_F(SysinfoRefreshTest, AFailedStatementLeavesNothingOfTheRefreshButTheOnlineFlag) {
  database::Server server = AddAgent(ClosedPort("127.66.1.4"), "failing", "failing");
  // A good refresh first, whose values must survive the failing one: host name "crafted", two
  // partitions and one data point.
  Run(Job().updateServerData(server, Payload("failing")));
  Sql("update servers set is_online = false");
  test::LogCapture log;
  sysinfo::SystemInformation info = Payload("failing");
  info.Hostname = "renamed";
  // The length is needed: 3 + 1 + 4 = 8 characters. Built from the literal alone, the string would
  // end at the NUL and be the valid name "bad".
  info.Partitions[0].Name = std::string("bad\0name", 8);  // the database refuses NUL in text
  info.DataPoint.RamUsed = 99;                            // would raise a RAM alert if kept
  Run(Job().updateServerData(server, info));

  std::vector<std::string> failures;
  for (const std::string& line : log.LinesContaining("level=ERROR")) {
    // Cuts out the message between the quotes; 5 is the length of the msg=" prefix.
    std::size_t msg = line.find("msg=\"");
    failures.push_back(line.substr(msg + 5, line.find('"', msg + 5) - msg - 5));
  }
  // Only the partition is bad. PostgreSQL aborts a transaction at its first failed statement and
  // refuses the later ones, so the data point and the commit fail as a consequence.
  EXPECT_EQ(Joined(failures), "Failed to save partitions,Failed to save data point,Failed to commit transaction");
  EXPECT_EQ(Scalar("select hostname from servers"), "crafted");
  EXPECT_EQ(Count("select count(*) from partitions"), 2);
  EXPECT_EQ(Count("select count(*) from data_point"), 1);
  EXPECT_EQ(Count("select count(*) from alerts"), 0);
  // It was set to false above and the refresh was rolled back, so the flag has to be written
  // outside that transaction: the agent did answer, even if its data could not be kept.
  EXPECT_EQ(Scalar("select is_online from servers"), "t");
}

TEST_F(SysinfoRefreshTest, AServerDeletedMeanwhileIsNotWritten) {
  database::Server server = AddAgent(ClosedPort("127.66.1.5"), "deleted", "deleted");
  // The job still holds the server it was given, as when a deletion happens between listing the
  // servers and storing an answer.
  Sql("delete from servers");
  test::LogCapture log;
  Run(Job().updateServerData(server, Payload("deleted")));
  EXPECT_TRUE(Has(log.Lines(), "msg=\"Failed to update server data\"", "error=\"server not found\""));
  // A single error: the refresh stops when it finds the server gone, instead of failing again at
  // each table.
  EXPECT_EQ(log.LinesContaining("level=ERROR").size(), 1u);
  EXPECT_EQ(Count("select count(*) from interfaces"), 0);
}

TEST_F(SysinfoRefreshTest, TheChecksRunOnTheStoredValues) {
  database::Server server = AddAgent(ClosedPort("127.66.1.6"), "hot", "hot");
  sysinfo::SystemInformation info = Payload("hot");
  // The block-device check runs beside the refresh's transaction and reads whichever devices are
  // committed when it asks, so the device it checks must be known from an earlier refresh.
  Run(Job().updateServerData(server, info));
  // Only alerts raised by the second refresh are to be counted below.
  Sql("delete from alerts");

  info.DataPoint.RamUsed = 95;                                                     // ram: critical
  info.DataPoint.SwapUsed = 91;                                                    // swap: critical
  info.DataPoint.Disks = {{100, 1000, 800, "/dev/sda1"}, {0, 10, 10, "OVERLAY"}};  // disk: warning; overlay never
  info.DataPoint.BlockDevices = {{"sda", 61000, 1, 1},                             // above the warning limit
                                 {"sdz", 99000, 1, 1}};                            // in no refresh's inventory
  test::LogCapture log;
  Run(Job().updateServerData(server, info));
  EXPECT_EQ(Column("select measurement || ':' || severity || ':' || coalesce(identifier, '-') from alerts "
                   "order by measurement"),
            "block_device:warning:sda,disk:warning:/dev/sda1,ram:critical:-,swap:critical:-");
  // The reading of 61000 is stored as 61.
  EXPECT_EQ(Count("select count(*) from alerts where measurement = 'block_device' and value = 61"), 1);
  // "sdz" is hotter than "sda" but has no stored device and so no limit to compare with: it is
  // logged, and the list above holds no alert for it.
  EXPECT_TRUE(Has(log.Lines(), "msg=\"Failed to find block device\""));
}

TEST_F(SysinfoRefreshTest, AnAddressThatIsNotAnIpIsSkippedAndTheDetailsStillAnswer) {
  // Every form the database reads as inet is kept; every other text is left out with a warning.
  const std::vector<std::string> kept = {"10.0.0.5/24", "0.0.0.0/0", "::ffff:192.0.2.1", "fe80::1/64",
                                         "2001:db8::/128"};
  // Each text breaks one rule, among them a zone suffix, an octet above 255, a prefix that is too
  // long (33 for IPv4, 129 for IPv6), padded with a zero or missing, a space on either side, and a
  // shortened IPv4 form.
  const std::vector<std::string> skipped = {
      "not-an-ip", "fe80::1%eth0", "10.0.0.256", "10.0.0.5/33", "10.0.0.5/024", "10.0.0.5/",
      " 10.0.0.6", "10.0.0.7 ",    "",           "10.1",        "::1/129"};
  sysinfo::SystemInformation info = Payload("odd-addresses");
  info.Interfaces = {{kept, "52:54:00:00:00:01", "eth0"}, {skipped, "52:54:00:00:00:02", "eth1"}};
  // A valid address after the bad ones: skipping must drop single addresses, not the rest of the
  // interface.
  info.Interfaces[1].Addresses.push_back("127.0.0.1");
  // The agent answers on a loop of its own: the test's loop runs until it has no work left.
  asio::io_context agent_io;
  protocol::testing::ScriptedAgent agent(agent_io, "200 OK\n" + util::ToJson(info));
  std::thread agent_thread([&agent_io] { agent_io.run(); });
  database::Server server = AddAgent({agent.Host(), agent.Port(), "token-odd-addresses"}, "odd-addresses", "odd");

  test::LogCapture log;
  util::Status refreshed = Run(Job().RefreshServer(server));
  // Before the first ASSERT, which returns from the test when it fails: the thread would then be
  // destroyed while joinable, and that ends the whole process.
  agent_io.stop();
  agent_thread.join();
  ASSERT_TRUE(refreshed) << refreshed.error().Message();
  // One warning for the whole answer, however many addresses it skips.
  const std::vector<std::string> warnings = log.LinesContaining("Skipped interface addresses");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(Has(warnings, "level=WARN")) << warnings[0];
  EXPECT_TRUE(Has(warnings, "msg=\"Skipped interface addresses that are not IP addresses\"")) << warnings[0];
  EXPECT_TRUE(Has(warnings, "server=odd")) << warnings[0];
  EXPECT_TRUE(Has(warnings, "count=" + std::to_string(skipped.size()))) << warnings[0];
  EXPECT_TRUE(Has(warnings, "first=not-an-ip")) << warnings[0];
  // The texts are stored as reported, prefix length included, and in the order reported.
  EXPECT_EQ(Column("select a.address from addresses a join interfaces i on i.id = a.interface_id "
                   "where i.name = 'eth0' order by a.id"),
            Joined(kept));
  EXPECT_EQ(Column("select a.address from addresses a join interfaces i on i.id = a.interface_id "
                   "where i.name = 'eth1'"),
            "127.0.0.1");
  EXPECT_EQ(Count("select count(*) from data_point where server_id = 'odd-addresses'"), 1);

  // An address stored by a release that kept every text is removed by the next start's
  // migration (a start after an upgrade: its steps differ from those that ran before).
  Sql("insert into addresses (address, is_v6, interface_id) "
      "select 'stored-before', false, id from interfaces where name = 'eth1'");
  Sql("delete from schema_steps_digest");
  util::Status migrated = Run(database::MigrateSchema(*pool_));
  ASSERT_TRUE(migrated) << migrated.error().Message();
  // The migration removes the text that is no address and leaves the valid one of the same
  // interface alone.
  EXPECT_EQ(Column("select a.address from addresses a join interfaces i on i.id = a.interface_id "
                   "where i.name = 'eth1'"),
            "127.0.0.1");

  // The server's details read the addresses as inet.
  http::HttpClient relay(io_.get_executor());  // not called: the server has no relay client
  api::common::Services services;
  services.executor = io_.get_executor();
  services.pool = pool_;
  services.client = &relay;
  http::Router router;
  http::Router& route = router.Mount("/api/management/server/{machineId}");
  route.Use(api::common::ContentTypeJson());
  route.Use(api::common::WithServer(pool_));
  route.Handle("GET", "", api::ui::getServerDetails(services));
  // The guard keeps run from returning while no query is pending, and restart is needed because a
  // loop that has run out of work returns at once. A thread of its own turns the loop, since the
  // test's thread blocks in Fetch.
  auto work = asio::make_work_guard(io_);
  io_.restart();
  std::thread database([this] { io_.run(); });
  test::TestHttpServer http(router);
  auto details = test::Fetch(http.Port(), "GET", "/api/management/server/odd-addresses");
  // The loop's thread has to be joined before the test ends.
  work.reset();
  io_.stop();
  database.join();
  EXPECT_EQ(details.status, 200) << details.body;
  // Found with its prefix, so the details accept every kept form; a stored text that is not an
  // inet would make the query fail as a whole.
  EXPECT_NE(details.body.find("\"address\":\"2001:db8::/128\""), std::string::npos) << details.body;
  EXPECT_EQ(details.body.find("not-an-ip"), std::string::npos) << details.body;
  EXPECT_EQ(details.body.find("stored-before"), std::string::npos) << details.body;
}

TEST(SysinfoRefreshConcurrencyTest, SettingMustBeAPositiveCount) {
  // No value means the variable is unset, which gives the default of 512. "8k" shows that leading
  // digits are not enough: the whole text must be a number.
  for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "512"},
           {"64", "64"},
           {"0", "invalid SYSINFO_REFRESH_CONCURRENCY: 0"},
           {"-1", "invalid SYSINFO_REFRESH_CONCURRENCY: -1"},
           {"8k", "invalid SYSINFO_REFRESH_CONCURRENCY: 8k"}}) {
    test::ScopedEnv env{{"SYSINFO_REFRESH_CONCURRENCY", value}};
    auto n = SysinfoRefreshConcurrencyFromEnvironment();
    // Puts the count or the error message into one text, so that a single expected column serves
    // both outcomes.
    EXPECT_EQ(n ? std::to_string(*n) : n.error().Message(), expected);
  }
}

}  // namespace
}  // namespace orlane::background
