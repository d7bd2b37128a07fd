#include "simulated_fleet.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/child_process.h"

extern char** environ;

namespace orlane::testing {

SimulatedFleet::SimulatedFleet(std::vector<std::string> options) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {std::string(ORLANE_BINARY_DIR) + "/bin/quillet-sim"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  int spawned = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  // Without --enroll the simulator writes nothing after "ready", so the pipe can be closed then.
  FILE* lines = fdopen(out[0], "r");
  char buffer[512];
  bool ready = false;
  while (std::fgets(buffer, sizeof buffer, lines)) {
    std::istringstream line(buffer);
    std::string word;
    line >> word;
    if (word == "ready") {
      ready = true;
      break;
    }
    if (word != "agent") continue;
    SimulatedAgent agent;
    std::size_t index = 0;
    line >> index >> agent.endpoint.host >> agent.endpoint.port >> agent.machine_id >> agent.endpoint.token >>
        agent.hostname;
    agents_.push_back(agent);
  }
  std::fclose(lines);
  if (!ready) {
    kill(pid_, SIGTERM);
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) test::ExpectNoSanitizerReport("quillet-sim", pid_, status);
    throw std::runtime_error("quillet-sim ended before its agents were ready");
  }
}

SimulatedFleet::~SimulatedFleet() {
  kill(pid_, SIGTERM);
  int status = 0;
  if (waitpid(pid_, &status, 0) == pid_) test::ExpectNoSanitizerReport("quillet-sim", pid_, status);
}

double SimulatedFleet::ResidentBytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

}  // namespace orlane::testing
