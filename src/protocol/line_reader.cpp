#include "protocol/line_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace orlane::protocol {

namespace {
constexpr std::size_t kMinRead = 4096;
constexpr std::size_t kMaxRead = std::size_t{1} << 20;

void DropCarriageReturn(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}
}  // namespace

LineReader::LineReader(asio::ip::tcp::socket& socket, std::size_t max_line, std::chrono::steady_clock::duration silence)
    : socket_(socket), max_line_(max_line), silence_(silence), timer_(socket.get_executor()) {}

std::string LineReader::TakeUpTo(std::size_t end) {
  // Moving copies only the bytes after the line: they came with the LF in one read, so fewer.
  if (start_ == 0 && end > kMaxRead) {
    // The LF at end belongs to neither part, hence end + 1. start_ stays 0 because the rest
    // becomes the whole buffer.
    const std::size_t rest = buffer_.size() - (end + 1);
    std::string line = std::move(buffer_);
    buffer_.assign(line, end + 1, rest);
    line.resize(end);
    return line;
  }
  std::string line = buffer_.substr(start_, end - start_);
  start_ = end + 1;
  return line;
}

asio::awaitable<std::optional<std::string>> LineReader::Next() {
  for (;;) {
    // Bytes searched on an earlier pass are skipped, so a long line arriving in pieces is not
    // searched again from its start.
    std::size_t end = buffer_.find('\n', start_ + scanned_);
    if (end != std::string::npos) {
      const std::size_t raw = end - start_ + 1;
      std::string line = TakeUpTo(end);
      scanned_ = 0;
      DropCarriageReturn(line);
      if (line.size() > max_line_) {
        ended_ = overlong_ = true;
        buffer_.clear();
        start_ = 0;
        co_return std::nullopt;
      }
      consumed_ += raw;
      co_return line;
    }
    scanned_ = buffer_.size() - start_;
    // One byte more than the limit may still be the CR of a line of full length.
    if (scanned_ > max_line_ + 1) ended_ = overlong_ = true;
    if (ended_) {
      std::optional<std::string> last;
      if (scanned_ > 0 && scanned_ <= max_line_ + 1) {
        last = buffer_.substr(start_);
        DropCarriageReturn(*last);
        if (last->size() > max_line_) {
          last.reset();
          overlong_ = true;
        } else {
          consumed_ += scanned_;
        }
      }
      buffer_.clear();
      start_ = scanned_ = 0;
      co_return last;
    }
    // Returned lines are dropped once per read rather than once per line. scanned_ counts from
    // start_, so it stays right after the shift.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    // Reads grow with the unfinished line: 4096 bytes for an empty buffer, 8192 when 8192 are
    // held, at most 1 MiB.
    std::size_t chunk = std::clamp(buffer_.size(), kMinRead, kMaxRead);
    std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + chunk);
    auto into = asio::buffer(buffer_.data() + old_size, chunk);
    if (!silence_) {
      auto [ec, n] = co_await socket_.async_read_some(into, asio::as_tuple(asio::use_awaitable));
      buffer_.resize(old_size + n);
      if (ec) ended_ = true;
      continue;
    }
    timer_.expires_after(*silence_);
    // The first to finish cancels the other, and the group completes only when both are done, so
    // the read no longer writes into the buffer when it is resized below.
    auto [order, ec, n, timer_ec] =
        co_await asio::experimental::make_parallel_group(socket_.async_read_some(into, asio::deferred),
                                                         timer_.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    buffer_.resize(old_size + n);
    // Index 1 is the timer: it finished before the read.
    if (order[0] == 1) timed_out_ = true;
    if (ec || timed_out_) ended_ = true;
  }
}

}  // namespace orlane::protocol
