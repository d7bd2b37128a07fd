#pragma once
// A browser-like client of a Server-Sent Events route for tests: it sends one GET over a plain
// socket, reads the answer's head, and then hands out the events one by one as they arrive, so
// that a test can follow a stream, stop reading, or go away in the middle.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orlane::test {

class EventStreamClient {
 public:
  // Connects to `url` ("http://127.0.0.1:PORT/path"), sends GET with the header fields and
  // reads the head. Throws std::runtime_error when it cannot connect or no head arrives in 10 s.
  EventStreamClient(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers);
  ~EventStreamClient();
  EventStreamClient(const EventStreamClient&) = delete;
  EventStreamClient& operator=(const EventStreamClient&) = delete;

  int Status() const { return status_; }
  // A header field of the answer (name in lower case), or "" when absent.
  std::string Header(const std::string& lower_name) const;

  // The data of the next event (its "data:" lines joined by line feeds); nullopt when the answer
  // has ended or nothing arrives within `timeout`. Ended() tells the two apart.
  std::optional<std::string> NextEvent(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Ended() const { return ended_; }
  // The whole body received so far, after the chunk framing was removed.
  const std::string& Body() const { return body_; }

  // Closes the connection, as a browser tab that is closed.
  void Close();

 private:
  bool ReadMore(std::chrono::steady_clock::time_point deadline);
  void DecodeChunks();

  int fd_ = -1;
  int status_ = 0;
  std::map<std::string, std::string> headers_;
  bool chunked_ = false;
  bool ended_ = false;
  std::string raw_;           // received body bytes not yet decoded
  std::string body_;          // decoded body
  std::size_t consumed_ = 0;  // bytes of body_ already handed out as events
};

}  // namespace orlane::test
