#pragma once
// A helper program started by a test: its standard output is read line by line, its standard
// error goes to the test's own, and it is ended (SIGTERM, then SIGKILL) when the object goes.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orlane::test {

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with the test's environment plus `extra_env`
  // (an empty value unsets the variable), in `working_dir` when it is not empty.
  // Throws std::runtime_error when the program cannot be started.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> extra_env = {},
               std::string working_dir = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output without its line feed; nullopt on end of output or when
  // nothing arrives within `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // True while the program has not ended.
  bool Running();

  // Ends the program and waits for it; returns its exit status as from waitpid (or -1).
  int Stop();

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
  int status_ = -1;
};

}  // namespace orlane::test
