#pragma once
// The real orlane-server program, started by an end-to-end test on a free loopback port. Its
// log lines are collected as they come so tests can wait for a line.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/test_peers.h"

namespace orlane::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

class ServerProcess {
 public:
  // Starts build/bin/orlane-server with the test's environment plus `env` and LISTEN_ADDRESS
  // on a free loopback port, in the source folder, and waits until it accepts connections.
  // Unless `env` names GOOGLE_APPLICATION_CREDENTIALS, a push fake of its own is started and
  // the server pointed at it (see Push()).
  // Throws std::runtime_error (with the log so far) when it ends or does not listen in 60 s.
  explicit ServerProcess(std::map<std::string, std::string> env);
  ~ServerProcess();

  // "http://127.0.0.1:PORT" + path.
  std::string Url(std::string_view path) const;
  bool Running() { return process_->Running(); }
  pid_t Pid() const { return process_->Pid(); }
  // The push fake this object started, or null when the caller gave credentials.
  PushFake* Push() { return push_.get(); }

  // Ends the program at once (SIGKILL), as a crash would, and waits until its output has been
  // read to the end, so that Logs() holds every line it wrote.
  void Kill();

  // Waits until a log line containing `text` has been seen (from the start of the process).
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<std::string> Logs() const;

 private:
  std::unique_ptr<PushFake> push_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace orlane::test
