#pragma once
// Reads an answer line by line from a TCP socket: lines end at LF, a CR right before the LF is
// dropped, a last line without LF still counts. A line longer than the limit, a read error or the
// end of the connection all end the reading, without an error; Overlong() tells the first apart.
// When nothing arrives for the silence limit the reading ends too, and TimedOut() tells it apart:
// the caller fails the request. The limit restarts with every read that brings bytes.
//
// The buffer grows with the line being read; a long line leaves the reader with its memory. Not
// thread-safe.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace orlane::protocol {

namespace asio = boost::asio;

class LineReader {
 public:
  LineReader(asio::ip::tcp::socket& socket, std::size_t max_line, std::chrono::steady_clock::duration silence);

  // The next line, or nothing once the reading has ended.
  asio::awaitable<std::optional<std::string>> Next();
  // From now on the reading waits for bytes as long as it takes: for a stream whose consumer
  // ends it (by closing the socket) when it no longer wants it.
  void DropSilenceLimit() { silence_.reset(); }
  // From the next call of Next() on, the reading ends after this much silence.
  void SetSilence(std::chrono::steady_clock::duration silence) { silence_ = silence; }
  // True when the reading ended because the peer stayed silent for the limit.
  bool TimedOut() const { return timed_out_; }
  // The longest line accepted from the next call of Next() on.
  void SetMaxLine(std::size_t max_line) { max_line_ = max_line; }
  // True when the reading ended at a line longer than the limit.
  bool Overlong() const { return overlong_; }
  // The bytes of the lines returned so far, their CR and LF included.
  std::size_t Consumed() const { return consumed_; }

 private:
  // The bytes from start_ up to the LF at end, leaving start_ just past it. A line longer than
  // the largest read that fills the buffer from its start is moved out of it rather than
  // copied, and the bytes after it stay as the buffer.
  std::string TakeUpTo(std::size_t end);

  asio::ip::tcp::socket& socket_;
  std::size_t max_line_;
  std::optional<std::chrono::steady_clock::duration> silence_;  // none: no limit
  asio::steady_timer timer_;
  bool timed_out_ = false;
  bool overlong_ = false;
  std::size_t consumed_ = 0;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes from start_ already known to hold no LF
  bool ended_ = false;
};

}  // namespace orlane::protocol
