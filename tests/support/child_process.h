#pragma once
// A helper program started by a test: its standard output is read line by line, its standard
// error goes to the test's own, and it is ended (SIGTERM, then SIGKILL) when the object goes.
// In a sanitizer build, a program that stopped at a sanitizer report fails the running test.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orlane::test {

// The exit code with which every program of a sanitizer build stops at its first report
// (0 in other builds: no exit code means a report there).
inline constexpr int kSanitizerExitCode =
#ifdef ORLANE_SANITIZER_EXIT_CODE
    ORLANE_SANITIZER_EXIT_CODE;
#else
    0;
#endif

// Records a failure of the running test when `status` (as from waitpid) says that `program`
// stopped at a sanitizer report; the report itself is on the standard error the program shared.
void ExpectNoSanitizerReport(const std::string& program, pid_t pid, int status);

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
  // Both record a failure when the program ended at a sanitizer report.
  int Stop();

  pid_t Pid() const { return pid_; }

 private:
  void Ended(int status);

  std::string program_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
  int status_ = -1;
};

}  // namespace orlane::test
