#include "simulated_fleet.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "support/child_process.h"
#include "support/proc_stats.h"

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
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The agents end with the test process, however it ends: one that stops at a sanitizer
    // report or a crash would otherwise leave them holding its output open, and the test
    // runner waiting for it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execve(args[0].c_str(), argv.data(), environ);
    _exit(127);
  }
  close(out[1]);
  if (pid_ < 0) {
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

double SimulatedFleet::ResidentBytes() const { return test::ResidentBytes(pid_); }

}  // namespace orlane::testing
