// Load driver for the quillet client against quillet-sim: system information requests per
// second at 1, 100 and 1,000 concurrent agents, the same rate for a bare TCP
// connect-send-read loop (the ceiling that the simulator and the kernel allow), the
// simulator's memory with 10,000 agents, and the cost of an answer whose first data line is
// 100 MiB long (the simulator's long-line fault).
//
//   build/bin/bench_quillet --benchmark_min_time=2s

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

#include "background/sysinfo_payload.h"
#include "protocol/client.h"
#include "protocol/commands.h"
#include "support/simulated_fleet.h"

namespace {

namespace asio = boost::asio;
using namespace orlane;
using asio::ip::tcp;

constexpr int kAgents = 10000;

// The simulator starts on the first call and is then shared by the benchmarks that call this.
// BmClientLongLine does not; it has a fleet of its own.
orlane::testing::SimulatedFleet& Fleet() {
  static orlane::testing::SimulatedFleet fleet(
      {"--agents", std::to_string(kAgents), "--address", "127.40.0.1", "--port", "19120"});
  return fleet;
}

std::vector<protocol::AgentEndpoint> Endpoints() {
  std::vector<protocol::AgentEndpoint> endpoints;
  for (const auto& agent : Fleet().Agents()) endpoints.push_back(agent.endpoint);
  return endpoints;
}

// One system information request through the client, decoded into the payload record.
asio::awaitable<bool> ClientRequest(const protocol::AgentEndpoint& agent) {
  // A new client for each request, as BareRequest opens a new socket for each, so that the two
  // rates compare.
  protocol::Client<background::sysinfo::SystemInformation> client(agent);
  auto response = co_await client.SendRequest(
      protocol::MakeRequest(protocol::CommandSystemInformation, protocol::ActionList, protocol::VersionV3));
  // False both when the exchange fails and when the agent answers with another status.
  co_return response && response->StatusCode == protocol::StatusCodeOk;
}

// The same exchange with nothing but the socket: connect, send, half close, read to the end.
asio::awaitable<bool> BareRequest(const protocol::AgentEndpoint& agent) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  tcp::endpoint endpoint(asio::ip::make_address(agent.host), agent.port);
  auto [connect_ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return false;
  std::string request = "SYSINFO LIST V3\nToken: " + agent.token + "\n";
  auto [write_ec, written] =
      co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (write_ec) co_return false;
  // Ends only the sending side, which marks the end of the request; the answer can still be read.
  socket.shutdown(tcp::socket::shutdown_send);
  std::string answer;
  auto [read_ec, read] =
      co_await asio::async_read(socket, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
  // async_read without a completion condition reads until an error, so end of file is the good
  // outcome and other errors count as failures. rfind with position 0 tests only the start of the
  // answer.
  co_return read_ec == asio::error::eof&& answer.rfind("200 ", 0) == 0;
}

// concurrency workers, each asking its own agent `rounds` times; counts failures.
template <class Exchange>
void RunRound(int concurrency, int rounds, Exchange exchange, int& failures) {
  // One thread runs all workers, so they can share `failures` without an atomic.
  asio::io_context io(1);
  // Filled on the first call and kept. ClientRequest and BareRequest have the same function type,
  // so both use the same instantiation and the same list.
  static const std::vector<protocol::AgentEndpoint> agents = Endpoints();
  for (int worker = 0; worker < concurrency; ++worker) {
    // `worker` is copied because the coroutines first run in io.run(), after the loop variable has
    // moved on. The references stay good because io.run() returns only when the workers are done.
    asio::co_spawn(
        io,
        [&, worker]() -> asio::awaitable<void> {
          for (int round = 0; round < rounds; ++round) {
            // Starts the workers seven agents apart: worker 3 in round 2 asks agent 23. With 1,000
            // workers and one round the indexes run from 0 to 6993 without a repeat. With 100
            // workers and ten rounds neighbours overlap: worker 0 in round 7 and worker 1 in round
            // 0 both ask agent 7.
            if (!co_await exchange(agents[(worker * 7 + round) % agents.size()])) ++failures;
          }
        },
        asio::detached);
  }
  io.run();
}

template <class Exchange>
void Measure(benchmark::State& state, Exchange exchange) {
  const int concurrency = static_cast<int>(state.range(0));
  // Keeps an iteration at 1,000 requests for the registered arguments: 1 worker does 1,000 rounds,
  // 100 do 10 and 1,000 do 1. The floor of 1 matters only above 1,000 workers.
  const int rounds = std::max(1, 1000 / concurrency);
  // Starts the simulator before the timed loop, so that its launch is not measured.
  Fleet();
  int failures = 0;
  for (auto _ : state) RunRound(concurrency, rounds, exchange, failures);
  state.SetItemsProcessed(state.iterations() * concurrency * rounds);
  state.counters["failures"] = failures;
  // A single failed request marks the whole run as an error.
  if (failures > 0) state.SkipWithError("requests failed");
}

// 100 × 2^20 = 104,857,600 bytes.
constexpr std::size_t kLongLine = std::size_t{100} << 20;

void BmClientLongLine(benchmark::State& state) {
  // Its address and port differ from those of Fleet(), since both simulators may be running in the
  // same process run.
  static orlane::testing::SimulatedFleet fleet({"--agents", "1", "--address", "127.40.1.1", "--port", "19121",
                                                "--fault", "long-line=0-0", "--long-line", std::to_string(kLongLine)});
  const protocol::AgentEndpoint agent = fleet.Agent(0).endpoint;
  for (auto _ : state) {
    asio::io_context io(1);
    bool refused = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          protocol::Client<background::sysinfo::SystemInformation> client(agent);
          auto response = co_await client.SendRequest(
              protocol::MakeRequest(protocol::CommandSystemInformation, protocol::ActionList, protocol::VersionV3));
          // Here the expected outcome is an error, and its message must begin with "invalid JSON".
          // A failed connection, for example, leaves `refused` false and is reported below.
          refused = !response && response.error().Message().rfind("invalid JSON", 0) == 0;
        },
        asio::detached);
    io.run();
    if (!refused) state.SkipWithError("the long line was not read and refused as invalid JSON");
  }
  // Counts the long line alone, not the rest of the answer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLongLine));
}

void BmClientSysinfo(benchmark::State& state) { Measure(state, ClientRequest); }
void BmBareTcpSysinfo(benchmark::State& state) { Measure(state, BareRequest); }

void BmSimulatorMemory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Fleet().ResidentBytes());
  state.counters["agents"] = kAgents;
  state.counters["rss_MiB"] = Fleet().ResidentBytes() / (1024 * 1024);
  // For example, 100 MiB resident over 10,000 agents gives about 10,486 bytes each.
  state.counters["bytes_per_agent"] = Fleet().ResidentBytes() / kAgents;
}

// Wall time is used because much of the work happens in the simulator, a separate process whose
// processor time is not counted here.
BENCHMARK(BmClientSysinfo)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BmBareTcpSysinfo)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
// One iteration is enough for reading a value. Registered after the request benchmarks, it by
// default reads the simulator's memory once they have run.
BENCHMARK(BmSimulatorMemory)->Iterations(1);
BENCHMARK(BmClientLongLine)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
