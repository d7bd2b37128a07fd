/*
 * Sends one GET over a socket and turns the answer into a sequence of events. ReadMore appends
 * received bytes to raw_, DecodeChunks moves the body part of them to body_, and NextEvent cuts
 * events out of body_ from consumed_ onwards. The constructor connects, reads the head and decodes
 * whatever body bytes came with it, so later calls deal with the body alone.
 */
#include "support/event_stream_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "support/time_limits.h"

namespace orlane::test {

namespace {

std::string Lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

EventStreamClient::EventStreamClient(const std::string& url,
                                     const std::vector<std::pair<std::string, std::string>>& headers) {
  const std::string scheme = "http://";
  if (!url.starts_with(scheme)) throw std::runtime_error("not an http URL: " + url);
  const std::size_t colon = url.find(':', scheme.size());
  const std::size_t slash = url.find('/', scheme.size());
  if (colon == std::string::npos || slash == std::string::npos) throw std::runtime_error("no port in " + url);
  const std::string host = url.substr(scheme.size(), colon - scheme.size());
  const int port = std::stoi(url.substr(colon + 1, slash - colon - 1));

  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton does no name lookup, so the host must be a dotted IPv4 address; localhost is
  // refused.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    throw std::runtime_error("cannot connect to " + url);
  }
  std::string request = "GET " + url.substr(slash) + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: text/event-stream\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error here instead of a SIGPIPE
  // that would end the test program.
  if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("cannot send the request");
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t end = std::string::npos;
  while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(deadline)) throw std::runtime_error("no answer head: " + raw_);
  }
  std::string head = raw_.substr(0, end);
  // Drops the head and its blank line. Body bytes that arrived in the same read stay in raw_.
  raw_.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // For "HTTP/1.1 200 OK" the text after the first space is "200 OK", and stoi stops at the next
  // space.
  status_ = std::stoi(status_line.substr(status_line.find(' ') + 1));
  // line_end is the line break before the field being read; the last field has none after it, so
  // next is npos and ends the loop. Names are stored in lower case because HTTP ignores their
  // case, and a repeated name keeps its last value.
  while (line_end != std::string::npos) {
    std::size_t next = head.find("\r\n", line_end + 2);
    std::string field = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    if (std::size_t sep = field.find(':'); sep != std::string::npos) {
      std::string value = field.substr(sep + 1);
      value.erase(0, value.find_first_not_of(' '));
      headers_[Lower(field.substr(0, sep))] = value;
    }
    line_end = next;
  }
  chunked_ = Lower(Header("transfer-encoding")) == "chunked";
  // Without this, an event that came along with the head would stay unseen until more bytes
  // arrived.
  DecodeChunks();
}

EventStreamClient::~EventStreamClient() { Close(); }

std::string EventStreamClient::Header(const std::string& lower_name) const {
  auto it = headers_.find(lower_name);
  return it == headers_.end() ? std::string() : it->second;
}

// May be called repeatedly, and the destructor calls it too. Events already in body_ can still be
// taken afterwards, but nothing more is read.
void EventStreamClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// False means no new bytes: closed, ended, or out of time. Only the end of the connection or a
// receive error sets ended_ here, so a timeout can be followed by another try.
bool EventStreamClient::ReadMore(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || ended_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p{fd_, POLLIN, 0};
  if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[16384];
  ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  raw_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Decodes as many complete chunks as raw_ holds and leaves a partial one for the next call. For
// "5\r\nhello\r\n" the size line ends at 1, so 1 + 2 + 5 + 2 = 10 bytes must be there, and the
// data starts at offset 3.
void EventStreamClient::DecodeChunks() {
  if (!chunked_) {
    body_ += raw_;
    raw_.clear();
    return;
  }
  for (;;) {
    std::size_t line_end = raw_.find("\r\n");
    if (line_end == std::string::npos) return;
    // Chunk sizes are hexadecimal: 1a means 26 bytes.
    std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
    // A chunk of size 0 ends the body even when the connection stays open.
    if (size == 0) {
      ended_ = true;
      raw_.clear();
      return;
    }
    if (raw_.size() < line_end + 2 + size + 2) return;
    body_.append(raw_, line_end + 2, size);
    raw_.erase(0, line_end + 2 + size + 2);
  }
}

std::optional<std::string> EventStreamClient::NextEvent(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + TimeLimit(timeout);
  for (;;) {
    // Events are searched for in the decoded body, so one that spans several chunks is found
    // whole. An event without data lines, such as a comment, gives an empty string and not
    // nullopt.
    std::size_t end = body_.find("\n\n", consumed_);
    if (end != std::string::npos) {
      std::string event = body_.substr(consumed_, end - consumed_);
      consumed_ = end + 2;
      std::string data;
      std::size_t pos = 0;
      // The last line has no line feed left, so its end is the size of the event; pos then passes
      // the size and the loop stops. "data: a\ndata: b" gives "a\nb".
      while (pos <= event.size()) {
        std::size_t line_end = std::min(event.find('\n', pos), event.size());
        std::string line = event.substr(pos, line_end - pos);
        if (line.starts_with("data:")) {
          std::string value = line.substr(5);
          // Only one space belongs to the format; further ones are part of the data.
          if (value.starts_with(' ')) value.erase(0, 1);
          if (!data.empty()) data += '\n';
          data += value;
        }
        pos = line_end + 1;
      }
      return data;
    }
    if (!ReadMore(deadline)) return std::nullopt;
    DecodeChunks();
  }
}

}  // namespace orlane::test
