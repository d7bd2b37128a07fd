#pragma once
// quillet-sim started as a child process for tests and benchmarks: its agents, with the
// address, port, machine id and token each listens with, are read from its output.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "protocol/client.h"

namespace orlane::testing {

struct SimulatedAgent {
  protocol::AgentEndpoint endpoint;
  std::string machine_id;
  std::string hostname;
};

class SimulatedFleet {
 public:
  // Starts build/bin/quillet-sim with the options (e.g. {"--agents", "3", "--port", "0"}; not
  // --enroll or --quiet) and waits until every agent listens. Throws std::runtime_error when it
  // does not start. The destructor ends it.
  explicit SimulatedFleet(std::vector<std::string> options);
  ~SimulatedFleet();
  SimulatedFleet(const SimulatedFleet&) = delete;
  SimulatedFleet& operator=(const SimulatedFleet&) = delete;

  const std::vector<SimulatedAgent>& Agents() const { return agents_; }
  const SimulatedAgent& Agent(std::size_t index) const { return agents_.at(index); }

  // The simulator's resident memory in bytes.
  double ResidentBytes() const;

 private:
  pid_t pid_ = -1;
  std::vector<SimulatedAgent> agents_;
};

}  // namespace orlane::testing
