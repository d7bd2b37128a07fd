#pragma once
// Reads an answer line by line from a TCP socket: lines end at LF, a CR right before the LF is
// dropped, a last line without LF still counts. A line longer than the limit, a read error or the
// end of the connection all end the reading, without an error.
//
// The buffer grows with the longest line seen and is otherwise small. Not thread-safe.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace orlane::protocol {

namespace asio = boost::asio;

class LineReader {
 public:
  LineReader(asio::ip::tcp::socket& socket, std::size_t max_line);

  // The next line, or nothing once the reading has ended.
  asio::awaitable<std::optional<std::string>> Next();

 private:
  asio::ip::tcp::socket& socket_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes from start_ already known to hold no LF
  bool ended_ = false;
};

}  // namespace orlane::protocol
