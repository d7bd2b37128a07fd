/*
 * Runs a program as a child with its standard output on a pipe, hands that output out line by
 * line, and collects its exit status. A positive pid_ means that the child has not been reaped
 * yet. Running and Stop both pass the status to Ended, which clears pid_, so a child is reaped and
 * checked for a sanitizer report once, whichever of them sees the end first.
 */
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/time_limits.h"

extern char** environ;

namespace orlane::test {

void ExpectNoSanitizerReport(const std::string& program, pid_t pid, int status) {
  // The test for 0 matters in ordinary builds, where a normal exit with 0 would otherwise count as
  // a report. A program ended by a signal has no exit code to compare.
  if (kSanitizerExitCode != 0 && WIFEXITED(status) && WEXITSTATUS(status) == kSanitizerExitCode) {
    ADD_FAILURE() << program << " (pid " << pid << ") stopped at a sanitizer report (exit code " << kSanitizerExitCode
                  << "); the report is in the standard error output above";
  }
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> extra_env,
                           std::string working_dir) {
  if (argv.empty()) throw std::runtime_error("ChildProcess: empty argv");
  program_ = argv[0];
  int pipe_fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the started programs; the copy that dup2
  // makes on standard output does not inherit the flag and stays open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!extra_env.contains(name)) env_storage.push_back(std::move(entry));
  }
  // A name with an empty value was skipped in the loop above and is not added here, which is what
  // unsets it.
  for (const auto& [name, value] : extra_env) {
    if (!value.empty()) env_storage.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  // Pointers are taken only once env_storage is complete, as its growth would move the strings and
  // leave them dangling.
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  // Taken before the fork so that the child can tell whether its parent died before prctl took
  // effect; no death signal would come in that case.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // Ends with the test process, however that ends (a sanitizer report, a crash): left behind,
    // it would keep the test's output open and the test runner waiting.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
    dup2(pipe_fds[1], STDOUT_FILENO);
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
    // Returns only on failure. The child then ends with 127, while 126 marks a failed preparation.
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, reading would never reach the end of the output.
  close(pipe_fds[1]);
  stdout_fd_ = pipe_fds[0];
}

ChildProcess::~ChildProcess() {
  // The read end stays open until the program has ended, so a last write does not meet a closed
  // pipe.
  Stop();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + TimeLimit(timeout);
  for (;;) {
    // Buffered lines come first, even after the program has ended. If "a\nb" was read, "a" is
    // returned and "b" waits for its line feed.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // Computed anew on each turn, so that partial lines and interrupted calls do not extend the
    // total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stdout_fd_ < 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // waitpid gives 0 while the child runs. When it has ended, this call reaps it, so the status
  // must be kept for a later Stop.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    Ended(status);
    return false;
  }
  return true;
}

void ChildProcess::Ended(int status) {
  ExpectNoSanitizerReport(program_, pid_, status);
  // The system may reuse the number after reaping; clearing it keeps Stop from signalling another
  // process.
  pid_ = -1;
  status_ = status;
}

int ChildProcess::Stop() {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) break;
    // SIGTERM gets five seconds, polled every 10 ms. SIGKILL cannot be ignored, so the wait after
    // it may block.
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Ended(status);
  return status_;
}

}  // namespace orlane::test
