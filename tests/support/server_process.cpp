/*
 * Starts the server binary as a child process and returns from the constructor once its port
 * accepts connections. A reader thread moves the child's output into lines_ and sets ended_ when
 * no more comes; both are guarded by mutex_, and arrived_ announces each change to Kill and
 * WaitForLog.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support/time_limits.h"

namespace orlane::test {

namespace {

// A probe: the result is 0 when something listens on the port, and the connection is dropped at
// once.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  close(fd);
  return r;
}

}  // namespace

// The zeroed address asks for port 0, so bind picks a free one and getsockname reads it back.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

ServerProcess::ServerProcess(std::map<std::string, std::string> env) : port_(FreeLoopbackPort()) {
  env["LISTEN_ADDRESS"] = "127.0.0.1:" + std::to_string(port_);
  if (!env.contains("GOOGLE_APPLICATION_CREDENTIALS")) {
    push_ = std::make_unique<PushFake>();
    // merge keeps keys that are already present, so the caller's values win over the fake's.
    env.merge(push_->Environment());
  }
  process_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{std::string(ORLANE_BINARY_DIR) + "/bin/orlane-server"},
                                     std::move(env), ORLANE_SOURCE_DIR);
  reader_ = std::thread([this] {
    while (auto line = process_->ReadLine(std::chrono::hours(24))) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(*line));
      arrived_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    arrived_.notify_all();
  });

  auto deadline = std::chrono::steady_clock::now() + TimeLimit(std::chrono::seconds(60));
  while (Connect(port_) != 0) {
    // Checking the process as well ends the wait early when the server exits during startup.
    if (!process_->Running() || std::chrono::steady_clock::now() > deadline) {
      std::string log;
      for (const auto& line : Logs()) log += line + "\n";
      process_->Stop();
      // A throwing constructor skips the destructor, and destroying a thread that is still
      // joinable would terminate the test program.
      reader_.join();
      throw std::runtime_error("orlane-server did not start listening; its log:\n" + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ServerProcess::~ServerProcess() {
  process_->Stop();
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::Kill() {
  kill(process_->Pid(), SIGKILL);
  std::unique_lock lock(mutex_);
  // Once the reader has ended, Logs() holds everything the process wrote.
  arrived_.wait(lock, [&] { return ended_; });
}

std::string ServerProcess::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool ServerProcess::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Lines from before the call count too. The wait also ends when the output does, so the lines
  // are searched again, still under the lock: a server that exits without writing `text` gives
  // false.
  return arrived_.wait_for(lock, TimeLimit(timeout), [&] {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return ended_;
  }) && std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) {
           return l.find(text) != std::string::npos;
         });
}

std::vector<std::string> ServerProcess::Logs() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace orlane::test
