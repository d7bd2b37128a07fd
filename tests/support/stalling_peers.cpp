/*
 * Provides TCP servers that stall at a chosen stage: before accepting, after accepting, or between
 * pieces of an answer. Each listener gets a port from the kernel, which is stored before any
 * thread starts. The peers with a thread end by shutting the listener down to wake a blocked
 * accept, then joining.
 */
#include "stalling_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orlane::test {

namespace {

// A listening socket on host (an IPv4 address) with an OS-chosen port.
int ListenOnLoopback(int backlog, std::uint16_t& port, const std::string& host = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("not an IPv4 address: " + host);
  }
  socklen_t length = sizeof address;
  // Binding with port 0 lets the kernel choose; getsockname then puts the chosen port into
  // address.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Starts a non-blocking connection to 127.0.0.1:port; true when it completed within `wait`.
bool ConnectWithin(int fd, std::uint16_t port, std::chrono::milliseconds wait) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  // poll also reports a refused connection as ready, so SO_ERROR has to tell success from failure.
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return error == 0;
}

// Wakes a thread blocked in accept() on fd, then closes fd.
void StopListening(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

struct UnacceptingPeer::Impl {
  int listener = -1;
  // Held open until destruction, since they are what keeps the accept queue full.
  std::vector<int> fillers;
};

UnacceptingPeer::UnacceptingPeer() : impl_(std::make_unique<Impl>()) {
  impl_->listener = ListenOnLoopback(0, port_);
  // Fill the accept queue until a connection attempt goes unanswered.
  for (int i = 0; i < 64; ++i) {
    // Linux admits a connection even with a backlog of 0, so attempts go on until one isn't
    // completed within 200 ms. That descriptor is already in fillers, so the destructor closes it
    // as well.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    impl_->fillers.push_back(fd);
    if (!ConnectWithin(fd, port_, std::chrono::milliseconds(200))) return;
  }
  throw std::runtime_error("the accept queue does not fill up");
}

UnacceptingPeer::~UnacceptingPeer() {
  for (int fd : impl_->fillers) ::close(fd);
  ::close(impl_->listener);
}

struct SilentPeer::Impl {
  int listener = -1;
  std::mutex mutex;
  std::vector<int> connections;
  std::thread acceptor;
};

SilentPeer::SilentPeer(const std::string& host) : impl_(std::make_unique<Impl>()) {
  impl_->listener = ListenOnLoopback(64, port_, host);
  impl_->acceptor = std::thread([this] {
    for (;;) {
      int fd = ::accept4(impl_->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A signal or a client that gave up before being accepted doesn't end the peer; other
        // errors do, including the one caused by the shutdown in the destructor.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(impl_->mutex);
      impl_->connections.push_back(fd);
      ++accepted_;
    }
  });
}

SilentPeer::~SilentPeer() {
  StopListening(impl_->listener);
  impl_->acceptor.join();
  // Needs no lock: the acceptor, the only other user of the list, has been joined.
  for (int fd : impl_->connections) ::close(fd);
}

struct DribblingPeer::Impl {
  int listener = -1;
  std::thread worker;
};

DribblingPeer::DribblingPeer(std::string request_end, std::vector<std::string> pieces, std::chrono::milliseconds pause)
    : impl_(std::make_unique<Impl>()) {
  impl_->listener = ListenOnLoopback(1, port_);
  impl_->worker = std::thread([this, request_end = std::move(request_end), pieces = std::move(pieces), pause] {
    int fd = ::accept4(impl_->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string request;
    char buffer[4096];
    // Searches all the bytes so far, so an end marker split over two reads, such as "\r\n\r" and
    // "\n", is still found. With an empty request_end only end of stream or an error stops the
    // loop.
    while (request_end.empty() || request.find(request_end) == std::string::npos) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    for (const std::string& piece : pieces) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would kill the test program.
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
      // The pause follows the last piece too: three pieces with 100 ms pauses close the connection
      // about 300 ms after the first send.
      std::this_thread::sleep_for(pause);
    }
    ::close(fd);
  });
}

DribblingPeer::~DribblingPeer() {
  StopListening(impl_->listener);
  // A worker that already has its connection isn't interrupted by the shutdown, so this waits
  // until it has finished reading and sending its pieces.
  impl_->worker.join();
}

}  // namespace orlane::test
