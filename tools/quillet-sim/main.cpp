// quillet-sim: a fleet of simulated quillet agents in one process. See --help.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "agent.h"
#include "enroll.h"
#include "options.h"

namespace {

using namespace orlane;
using namespace orlane::sim;

// Every agent holds a listening socket: take every descriptor the system allows.
void RaiseOpenFileLimit() {
  // Raises the soft limit to the hard one, which needs no privileges. A failure is ignored here
  // and shows up later, when an agent cannot open its socket.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Skips last bytes 0 and 255, so after an address ending in 254 the next agent gets one ending in
// 1, with the third byte one higher.
bool Reserved(std::uint32_t address) {
  std::uint32_t last = address & 0xff;
  return last == 0 || last == 255;
}

}  // namespace

int main(int argc, char** argv) {
  util::Result<Options> parsed = ParseOptions(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "quillet-sim: %s\nTry quillet-sim --help.\n", parsed.error().Message().c_str());
    return 2;
  }
  const Options& options = *parsed;
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  RaiseOpenFileLimit();

  asio::io_context io(static_cast<int>(options.threads));
  // Declared after `io`, so the agents and their acceptors are destroyed before the context they
  // use.
  std::vector<std::unique_ptr<Agent>> agents;
  agents.reserve(options.agents);
  std::uint32_t address = options.first_address.to_uint();
  for (std::uint32_t index = 0; index < options.agents; ++index, ++address) {
    while (Reserved(address)) ++address;
    asio::ip::address_v4 ip(address);
    // Counting upwards can run out of the loopback block; stopping here keeps agents off outside
    // addresses.
    if (!ip.is_loopback()) {
      std::fprintf(stderr, "quillet-sim: too many agents for the loopback range after %s\n",
                   options.first_address.to_string().c_str());
      return 1;
    }
    std::uint32_t faults = 0;
    for (const FaultRule& rule : options.faults) {
      if (rule.Applies(options.seed, index)) faults |= rule.fault;
    }
    auto agent = std::make_unique<Agent>(io, MakeIdentity(options.seed, index, options.hoster),
                                         tcp::endpoint(ip, options.port), faults, options.behaviour, options.state_dir);
    // Every agent listens before any is started or printed, so a failure ends the program before a
    // partial list appears.
    if (util::Status listening = agent->Listen(); !listening) {
      std::fprintf(stderr, "quillet-sim: agent %u: %s\n", index, listening.error().Message().c_str());
      return 1;
    }
    agents.push_back(std::move(agent));
  }
  for (std::size_t index = 0; index < agents.size(); ++index) {
    const Agent& agent = *agents[index];
    if (!options.quiet) {
      std::printf("agent %zu %s %u %s %s %s\n", index, agent.Endpoint().address().to_string().c_str(),
                  agent.Endpoint().port(), agent.Identity().machine_id.c_str(), agent.Identity().token.c_str(),
                  agent.Identity().hostname.c_str());
    }
    agents[index]->Start();
  }
  std::printf("ready %zu\n", agents.size());
  // Output to a pipe is buffered in blocks; without the flush a waiting program would not see the
  // ready line.
  std::fflush(stdout);

  if (!options.enroll_url.empty()) {
    EnrollFleet(io, agents, options.enroll_url, options.registration_key, options.enroll_parallel,
                [](std::size_t enrolled, std::size_t failed) {
                  std::printf("enrolled %zu %zu\n", enrolled, failed);
                  std::fflush(stdout);
                });
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping the context makes run() return in every thread, which lets the joins below finish.
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

  std::vector<std::thread> threads;
  // Counts from 1 because the main thread runs the context too: four threads mean three extra
  // ones.
  for (unsigned t = 1; t < options.threads; ++t) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& thread : threads) thread.join();
  return 0;
}
