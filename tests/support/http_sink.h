#pragma once
// A loopback HTTP(S) peer for tests: records every request it receives and answers each with
// the response its responder returns (200 with an empty body by default). Runs on its own
// thread, so the code under test can use any executor. One request per connection.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_pki.h"

namespace orlane::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SinkRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;

  // First header of that name (case-insensitive), or "" when absent.
  std::string Header(const std::string& name) const;
};

struct SinkResponse {
  int status = 200;
  Headers headers{};
  std::string body{};
  // How long the answer is held back after the request was recorded; other connections are
  // served meanwhile.
  std::chrono::milliseconds delay{0};
};

struct SinkOptions {
  std::optional<KeyAndCertificate> tls{};  // serve HTTPS with this identity
  bool ipv6 = false;                       // listen on [::1] instead of 127.0.0.1
  unsigned short port = 0;                 // 0: a free port
};

class HttpSink {
 public:
  explicit HttpSink(SinkOptions options = {});
  ~HttpSink();
  HttpSink(const HttpSink&) = delete;
  HttpSink& operator=(const HttpSink&) = delete;

  unsigned short Port() const { return port_; }
  // "http(s)://127.0.0.1:PORT" + path (or "[::1]" when listening on IPv6).
  std::string Url(const std::string& path = "/") const;

  void SetResponder(std::function<SinkResponse(const SinkRequest&)> responder);

  // Waits (up to TimeLimit(20 s), then fails the test) until `count` requests have arrived; returns
  // all so far.
  std::vector<SinkRequest> WaitForRequests(std::size_t count);
  std::vector<SinkRequest> Requests() const;

 private:
  struct Server;
  SinkOptions options_;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<SinkRequest> requests_;
  std::function<SinkResponse(const SinkRequest&)> responder_;
  std::unique_ptr<Server> server_;
  std::thread thread_;

  SinkResponse Record(SinkRequest request);
};

}  // namespace orlane::test
