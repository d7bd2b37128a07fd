#pragma once
// Loopback peers that misbehave in time, for tests of the outbound time limits. Each runs on
// threads of its own, so the code under test may use any executor, and ends with the object.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orlane::test {

// Listens on 127.0.0.1 but never accepts: its accept queue is filled at construction, so a
// further connection attempt is never answered and hangs until the caller gives up.
class UnacceptingPeer {
 public:
  UnacceptingPeer();
  ~UnacceptingPeer();
  std::uint16_t Port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// Accepts connections on host (a loopback IPv4 address) but never sends a byte; each connection
// stays open until the object goes away.
class SilentPeer {
 public:
  explicit SilentPeer(const std::string& host = "127.0.0.1");
  ~SilentPeer();
  std::uint16_t Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
};

// Accepts one connection on 127.0.0.1, reads the request (until `request_end` has arrived, or
// until the client half-closes when it is empty), then sends `pieces` one after the other with
// `pause` between them and closes.
class DribblingPeer {
 public:
  DribblingPeer(std::string request_end, std::vector<std::string> pieces, std::chrono::milliseconds pause);
  ~DribblingPeer();
  std::uint16_t Port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace orlane::test
