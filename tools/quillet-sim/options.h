#pragma once
// The simulator's command line.

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "agent.h"
#include "util/result.h"

namespace orlane::sim {

// Which agents a fault applies to: all of them, a share of them, or listed indexes.
struct FaultRule {
  std::uint32_t fault = 0;
  bool all = false;
  int percent = -1;                                             // 0..100 when given as a share
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // inclusive index ranges

  bool Applies(std::uint64_t fleet_seed, std::uint32_t index) const;
};

struct Options {
  std::uint32_t agents = 1;
  asio::ip::address_v4 first_address = asio::ip::make_address_v4("127.1.0.1");
  std::uint16_t port = 19120;
  std::uint64_t seed = 1;
  std::string hoster = "simulated";
  unsigned threads = 1;
  std::vector<FaultRule> faults;
  AgentBehaviour behaviour;
  std::string enroll_url;
  std::string registration_key;
  unsigned enroll_parallel = 4;
  std::string state_dir;  // where agents write the firewall state they keep; "" = nowhere
  bool quiet = false;
  bool help = false;
};

extern const char* const kUsage;

// Parses argv; an error names the option at fault.
util::Result<Options> ParseOptions(int argc, char** argv);

}  // namespace orlane::sim
