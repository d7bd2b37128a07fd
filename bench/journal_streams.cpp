// Load driver for Server-Sent Events streams held open against the real orlane-server (with
// PostgreSQL, the development identity provider and quillet-sim agents):
//
// - live journals: GET /api/streaming/server/{machineId}/systemctl/{unitName}/logs, whose agents
//   send one journal line a second per stream;
// - pairing dialogs: GET /api/streaming/pavilo/login, each waiting for its app after its first
//   event (the pairing address).
//
// It opens the streams, waits until each has delivered its first event, measures the server's
// resident memory, processor use and descriptors while they are open, then drops every client at
// once and measures how long the server takes to close every agent connection and return to its
// descriptor count from before.
//
//   build/bin/bench_journal_streams [streams] [agents] [seconds measured]     (1000 10 10)
//   build/bin/bench_journal_streams pairing [streams] [seconds measured]      (1000 10)

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/api_server_test.h"
#include "support/event_stream_client.h"
#include "support/proc_stats.h"
#include "support/simulated_fleet.h"

namespace {

namespace asio = boost::asio;
using namespace orlane;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppToken = "bench-paired-app-token-0123456789abcdef";

struct Counters {
  std::atomic<int> streaming{0};  // streams that delivered their first event
  std::atomic<int> failed{0};     // streams that did not start or ended early
  std::atomic<long> events{0};
};

std::size_t CountEvents(std::string_view data) {
  std::size_t count = 0;
  for (std::size_t at = data.find("data: "); at != std::string_view::npos; at = data.find("data: ", at + 6)) ++count;
  return count;
}

// One browser tab following a journal until its socket is closed from outside.
asio::awaitable<void> Follow(std::shared_ptr<tcp::socket> socket, tcp::endpoint server, std::string request,
                             Counters& counters) {
  auto [connectError] = co_await socket->async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (connectError) {
    ++counters.failed;
    co_return;
  }
  auto [writeError, written] =
      co_await asio::async_write(*socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (writeError) {
    ++counters.failed;
    co_return;
  }
  std::string received;
  bool streaming = false;
  char buffer[4096];
  for (;;) {
    auto [ec, read] = co_await socket->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::string_view data(buffer, read);
    if (!streaming) {
      received.append(data);
      if (received.find("\r\n\r\n") == std::string::npos) continue;
      if (!received.starts_with("HTTP/1.1 200")) break;
      if (std::size_t events = CountEvents(received); events > 0) {
        streaming = true;
        ++counters.streaming;
        counters.events += static_cast<long>(events);
        received.clear();
      }
      continue;
    }
    counters.events += static_cast<long>(CountEvents(data));
  }
  if (!socket->is_open() && streaming) co_return;  // closed by the driver: the normal end
  ++counters.failed;
}

int AgentConnections(const std::optional<orlane::testing::SimulatedFleet>& fleet) {
  if (!fleet) return 0;
  int total = 0;
  for (const auto& agent : fleet->Agents()) total += test::OpenConnectionsTo(agent.endpoint.host, agent.endpoint.port);
  return total;
}

// Database sessions of the server: those of the bench's database, other than the one asking.
int ServerBackends(const orlane::testing::TestDatabase& db) {
  return std::stoi(db.Scalar(
      "select count(*) from pg_stat_activity where datname = current_database() and pid <> pg_backend_pid()"));
}

void RaiseOwnOpenFileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  // With "pairing" first the driver holds pairing dialogs, and no agent count follows.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool pairing = !args.empty() && args.front() == "pairing";
  if (pairing) args.erase(args.begin());
  auto number = [&args](std::size_t at, int fallback) {
    return args.size() > at ? std::atoi(args[at].data()) : fallback;
  };
  const int streams = number(0, 1000);
  const int agents = pairing ? 0 : number(1, 10);
  const int seconds = number(pairing ? 1 : 2, 10);
  RaiseOwnOpenFileLimit();

  orlane::testing::TestDatabase db;
  test::TestIdentityProvider idp;
  test::RelayFake relay;
  std::optional<orlane::testing::SimulatedFleet> fleet;
  if (!pairing) {
    fleet.emplace(std::vector<std::string>{"--agents", std::to_string(agents), "--address", "127.62.0.1", "--port", "0",
                                           "--journal-interval", "1000"});
  }
  auto env = test::ServerEnvironment(db, idp, relay);
  env["LOG_LEVEL"] = "error";
  test::ServerProcess server(env);
  if (fleet) {
    for (const auto& agent : fleet->Agents()) {
      test::InsertServerRow(db, agent.machine_id, agent.hostname, agent.endpoint.host, agent.endpoint.port,
                            agent.endpoint.token, std::nullopt, std::nullopt, true);
    }
  }
  db.Exec(std::string("insert into pavilo_token (token, device_name) values ('") + kAppToken + "', 'bench')");
  const std::string bearer = std::string("Bearer ") + kAppToken;
  const pid_t pid = server.Pid();
  test::SendHttp("GET", server.Url("/api/management/server"), {{"Authorization", bearer}});
  if (pairing) {
    // The connection that all pairing dialogs share opens with the first one and stays.
    test::EventStreamClient warm_up(server.Url("/api/streaming/pavilo/login"), {{"Authorization", bearer}});
    warm_up.NextEvent();
    warm_up.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const int descriptors_before = test::OpenDescriptors(pid);
  const int backends_before = ServerBackends(db);
  const double resident_before = test::ResidentBytes(pid);

  const std::string url = server.Url("/");
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1))));
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  Counters counters;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  const auto open_start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    const std::string path = pairing ? "/api/streaming/pavilo/login"
                                     : "/api/streaming/server/" +
                                           fleet->Agent(static_cast<std::size_t>(i % agents)).machine_id +
                                           "/systemctl/ssh.service/logs";
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer +
                          "\r\nAccept: text/event-stream\r\n\r\n";
    sockets.push_back(std::make_shared<tcp::socket>(io));
    asio::co_spawn(io, Follow(sockets.back(), endpoint, std::move(request), counters), asio::detached);
  }
  while (counters.streaming + counters.failed < streams && Clock::now() - open_start < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double open_seconds = std::chrono::duration<double>(Clock::now() - open_start).count();

  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu_start = test::CpuSeconds(pid);
  const long events_start = counters.events;
  const auto window_start = Clock::now();
  double resident_peak = 0;
  while (Clock::now() - window_start < std::chrono::seconds(seconds)) {
    resident_peak = std::max(resident_peak, test::ResidentBytes(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double window = std::chrono::duration<double>(Clock::now() - window_start).count();
  const double cpu_share = (test::CpuSeconds(pid) - cpu_start) / window;
  const double event_rate = static_cast<double>(counters.events - events_start) / window;
  const int agent_connections_open = AgentConnections(fleet);
  const int descriptors_open = test::OpenDescriptors(pid);
  const int backends_open = ServerBackends(db);
  // The pool keeps the connections it opened for the streams' statements: they are no leak.
  const int descriptors_expected = descriptors_before + (backends_open - backends_before);

  // Every tab goes away at once.
  const auto close_start = Clock::now();
  asio::post(io, [&sockets] {
    for (auto& socket : sockets) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  });
  while ((AgentConnections(fleet) > 0 || test::OpenDescriptors(pid) > descriptors_expected) &&
         Clock::now() - close_start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double close_seconds = std::chrono::duration<double>(Clock::now() - close_start).count();
  const int agent_connections_left = AgentConnections(fleet);
  const int descriptors_after = test::OpenDescriptors(pid);
  const auto after = test::SendHttp("GET", server.Url("/api/management/server"), {{"Authorization", bearer}});
  guard.reset();
  io.stop();
  loop.join();

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  if (pairing) {
    std::printf("pairing streams %d; load average %.2f at the end\n", streams, load[0]);
  } else {
    std::printf("streams %d over %d agents; load average %.2f at the end\n", streams, agents, load[0]);
  }
  std::printf("opened: %d streaming, %d failed, in %.2f s\n", counters.streaming.load(), counters.failed.load(),
              open_seconds);
  std::printf("server resident memory: %.1f MiB before, %.1f MiB peak with the streams open (%.1f KiB per stream)\n",
              resident_before / 1048576, resident_peak / 1048576, (resident_peak - resident_before) / 1024 / streams);
  std::printf("server processor use while open: %.1f %% of one core, %.0f events/s delivered (%d s window)\n",
              cpu_share * 100, event_rate, seconds);
  std::printf(
      "server descriptors: %d before, %d open; agent connections open: %d; database sessions: %d before, "
      "%d open\n",
      descriptors_before, descriptors_open, agent_connections_open, backends_before, backends_open);
  std::printf("after all clients left: %d agent connections and %d descriptors after %.3f s; next request %d\n",
              agent_connections_left, descriptors_after, close_seconds, after.status);
  const bool clean = counters.streaming == streams && agent_connections_open == (pairing ? 0 : streams) &&
                     agent_connections_left == 0 && descriptors_after <= descriptors_expected && after.status == 200;
  std::printf("%s\n", clean ? "all streams closed cleanly" : "NOT CLEAN");
  return clean ? 0 : 1;
}
