#pragma once
// Runs a router on a loopback port for tests, and a plain blocking HTTP/1.1 client that speaks
// to it over one connection at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/header_map.h"
#include "http/router.h"
#include "http/server.h"

namespace orlane::test {

// Serves `router` on 127.0.0.1 with an OS-chosen port, on two threads of its own, until
// destroyed. The router must outlive the server.
class TestHttpServer {
 public:
  explicit TestHttpServer(http::Router& router, http::ServerLimits limits = {});
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t Port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

struct HttpAnswer {
  int status = 0;
  http::HeaderMap headers;
  std::string body;
};

// One client connection; every call blocks. Failures throw (the test then fails).
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port);
  ~HttpConnection();

  // Writes raw bytes.
  void SendRaw(std::string_view bytes);
  // Writes one request; `headers` are "Name: value" lines without line ends.
  void SendRequest(std::string_view method, std::string_view target, const std::vector<std::string>& headers = {},
                   std::string_view body = {});
  // Reads one complete answer (for a HEAD request pass head = true).
  HttpAnswer ReadAnswer(bool head = false);
  // Reads just the head of an answer whose body is still streaming.
  HttpAnswer ReadHead();
  // Reads the next chunk of a streaming body that ReadHead() started.
  std::string ReadChunk();
  // True when the server closes the connection (reads end of stream or a reset) within `within`.
  bool ClosedByServer(std::chrono::milliseconds within = std::chrono::seconds(10));
  // True when an answer (or the end of the connection) is there to read within `within`.
  bool Readable(std::chrono::milliseconds within);
  // Writes raw bytes unless the server refuses them: false once the connection is reset or
  // closed, or when the server has taken none of them for `within` (the test's guard).
  bool TrySendRaw(std::string_view bytes, std::chrono::milliseconds within = std::chrono::seconds(10));
  // Closes the connection from this side.
  void Close();
  // Closes only the sending side (the peer reads end of stream, answers can still arrive).
  void CloseSending();
  // Drops the connection with a reset, as a client that crashes or loses its network does.
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
HttpAnswer Fetch(uint16_t port, std::string_view method, std::string_view target,
                 const std::vector<std::string>& headers = {}, std::string_view body = {});

}  // namespace orlane::test
