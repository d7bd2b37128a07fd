/*
 * Turns a handler's status, header fields and body writes into an HTTP/1.1 message, holding the
 * body back until a flush, an overfull buffer or the end of the handler sends it. Write() collects
 * small pieces in buffer_, and SendBuffered() does the sending: its first run settles the framing
 * and builds the head, then it hands views of head, buffer and extra bytes to Transmit(). The
 * framing chosen there stays fixed until Reset(). failed_ is sticky too, so after a failed send
 * later writes and flushes return false and send nothing. Finish() comes last for an answer,
 * Reset() before the next one.
 */
#include "http/response.h"

#include <array>
#include <charconv>
#include <ctime>

#include "http/metrics.h"

namespace orlane::http {

namespace {

// Buffered body bytes beyond which Write() sends on without waiting for Flush().
constexpr size_t kWriteBufferLimit = 32 * 1024;

// In HTTP, answers with status 1xx, 204 or 304 have no body, so bytes after such a head would be
// read as the start of the next answer. A status of 0 would count as bodiless too, which is why
// callers replace it with 200 before asking.
bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Writes `unixSeconds` as an HTTP date into `text`, which holds at least 64 bytes.
void WriteHttpDate(std::time_t unix_seconds, char* text) {
  std::tm parts{};
  gmtime_r(&unix_seconds, &parts);
  std::strftime(text, 64, "%a, %d %b %Y %H:%M:%S GMT", &parts);
}

// The current second as an HTTP date, computed once per second and thread.
std::string_view HttpDateNow() {
  // A cache per thread needs no lock. The returned view points into it and a later call overwrites
  // the text in place, so it must not be held across a suspension or another call.
  thread_local std::time_t cached_second = 0;
  thread_local char text[64] = {};
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    WriteHttpDate(now, text);
    cached_second = now;
  }
  return text;
}

// Header names and values must not break the head apart: line breaks and NUL become blanks.
void AppendSanitized(std::string& out, std::string_view text) {
  // Scanning starts at the added text, because the line ends already in `out` have to survive.
  // "a\r\nb" is appended as "a", two blanks and "b", still one field line.
  size_t start = out.size();
  out.append(text);
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
}

std::string ChunkSizeLine(size_t size) {
  // A 64-bit size has at most 16 hex digits, so to_chars cannot run out of room. A size of 26
  // gives "1a" plus the line end.
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, size, 16);
  std::string line(digits, end);
  line += "\r\n";
  return line;
}

}  // namespace

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0 && !head_sent_) status_ = status;
}

boost::asio::awaitable<bool> ResponseWriter::Write(std::string_view data) {
  if (failed_ || finished_) co_return false;
  if (status_ == 0) status_ = 200;
  if (head_request_ || !BodyAllowed(status_)) {
    // No body goes out; the length is still reported for HEAD.
    sent_length_ += data.size();
    co_return true;
  }
  // With 30000 bytes buffered, 2768 more still fit (exactly 32768), while 3000 more send
  // everything now. `data` then goes out straight from the caller's memory without being copied
  // into buffer_. If the head goes out this way, the total is unknown and the body is chunked
  // unless a length was declared.
  if (buffer_.size() + data.size() <= kWriteBufferLimit) {
    buffer_.append(data);
    co_return true;
  }
  co_return co_await SendBuffered(data, false);
}

boost::asio::awaitable<bool> ResponseWriter::Flush() {
  if (failed_ || finished_) co_return false;
  streaming_ = true;
  // A refused flush marks the whole answer as failed, so what was buffered is never sent and
  // Finish() reports false as well.
  if (streams_refused_) {
    failed_ = true;
    co_return false;
  }
  if (status_ == 0) status_ = 200;
  co_return co_await SendBuffered({}, false);
}

// Not a coroutine itself: the status is recorded during the call, but Write() starts only when the
// result is awaited. `body` must therefore outlive that await.
boost::asio::awaitable<bool> ResponseWriter::Send(int status, std::string_view body) {
  WriteHeader(status);
  return Write(body);
}

boost::asio::awaitable<bool> ResponseWriter::Finish() {
  if (finished_) co_return !failed_;
  if (status_ == 0) status_ = 200;
  // If nothing was sent before, this call sees the complete body and can announce its exact
  // length. For a chunked answer it adds the closing chunk.
  bool ok = failed_ ? false : co_await SendBuffered({}, true);
  finished_ = true;
  // The client still waits for the missing bytes and would take the next answer's head for them.
  // Closing the connection is the only way left to show that the body ended early.
  if (framing_ == Framing::Length && sent_length_ < declared_length_) close_after_ = true;
  co_return ok;
}

ResponseWriter::~ResponseWriter() { EndEventStream(); }

void ResponseWriter::CountAsEventStream() {
  // The flag pairs each +1 with exactly one -1, however often either method is called, including
  // from Reset() and the destructor.
  if (event_stream_) return;
  event_stream_ = true;
  OpenEventStreams().Add(1);
}

void ResponseWriter::EndEventStream() {
  if (!event_stream_) return;
  event_stream_ = false;
  OpenEventStreams().Add(-1);
}

void ResponseWriter::Reset() {
  EndEventStream();
  // Beyond this a buffer's memory is given back rather than kept for the next answer.
  constexpr size_t kKeptBufferBytes = 4096;
  headers_.Clear();
  status_ = 0;
  head_sent_ = failed_ = finished_ = streaming_ = false;
  framing_ = Framing::Undecided;
  declared_length_ = sent_length_ = 0;
  for (std::string* text : {&buffer_, &head_}) {
    // Swapped with a new string: assigning one would keep the old memory.
    if (text->capacity() > kKeptBufferBytes) std::string().swap(*text);
    text->clear();
  }
  // Back to the defaults, so the connection has to set these four for the next request after
  // Reset(), not before.
  head_request_ = false;
  chunked_allowed_ = true;
  close_after_ = false;
  streams_refused_ = false;
}

void ResponseWriter::BuildHead(Framing framing, size_t content_length) {
  if (EqualsIgnoreCase(headers_.Get("Connection"), "close")) close_after_ = true;
  // The writer alone decides the framing; a value left by the handler could contradict the bytes
  // SendBuffered() sends.
  headers_.Del("Transfer-Encoding");
  switch (framing) {
    case Framing::Length: headers_.Set("Content-Length", std::to_string(content_length)); break;
    case Framing::Chunked:
      headers_.Del("Content-Length");
      headers_.Set("Transfer-Encoding", "chunked");
      break;
    case Framing::UntilClose:
      headers_.Del("Content-Length");
      close_after_ = true;
      break;
    case Framing::None:
    case Framing::Undecided: break;
  }
  // Comes after the switch because UntilClose sets close_after_ there: without a length or chunks,
  // closing is what ends the body.
  if (close_after_) headers_.Set("Connection", "close");
  if (!headers_.Has("Date")) headers_.Set("Date", HttpDateNow());

  std::string& head = head_;
  head.clear();
  head += "HTTP/1.1 ";
  head += std::to_string(status_);
  head += ' ';
  // The blank before the phrase stays even when the phrase is empty, as the status line requires:
  // 418 gives "HTTP/1.1 418 " and the line end.
  head += ReasonPhrase(status_);
  head += "\r\n";
  for (const auto& [name, value] : headers_.Fields()) {
    AppendSanitized(head, name);
    head += ": ";
    AppendSanitized(head, value);
    head += "\r\n";
  }
  head += "\r\n";
}

boost::asio::awaitable<bool> ResponseWriter::SendBuffered(std::string_view extra, bool last) {
  std::string_view head;
  if (!head_sent_) {
    if (head_request_ || !BodyAllowed(status_)) {
      framing_ = Framing::None;
      // Write() counted the dropped bytes in sent_length_, so at the end HEAD can report the
      // length GET would have had. An earlier flush sends the head without it, as the total is not
      // yet known.
      if (head_request_ && BodyAllowed(status_) && last && !headers_.Has("Content-Length")) {
        headers_.Set("Content-Length", std::to_string(sent_length_));
      }
    } else if (auto declared = headers_.Get("Content-Length"); !declared.empty()) {
      size_t length = 0;
      auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
      // The whole value must be a number that fits: "12x" stops early and an overflow sets `ec`.
      // Such a value is not trusted as a length; BuildHead() removes it and the body is streamed
      // instead.
      if (ec == std::errc() && end == declared.data() + declared.size()) {
        framing_ = Framing::Length;
        declared_length_ = length;
      } else {
        framing_ = chunked_allowed_ ? Framing::Chunked : Framing::UntilClose;
      }
    } else if (last) {
      framing_ = Framing::Length;
      declared_length_ = buffer_.size() + extra.size();
    } else {
      framing_ = chunked_allowed_ ? Framing::Chunked : Framing::UntilClose;
    }
    BuildHead(framing_, declared_length_);
    head = head_;
    head_sent_ = true;
  }

  // Six is the most one call can need: head, chunk size line, buffer, extra, the chunk's line end
  // and the closing chunk. Adding a piece means enlarging the array.
  std::array<std::string_view, 6> pieces;
  size_t count = 0;
  if (!head.empty()) pieces[count++] = head;
  std::string size_line;
  std::string_view body1 = buffer_;
  std::string_view body2 = extra;
  switch (framing_) {
    case Framing::Length: {
      // Never send more than announced.
      size_t room = declared_length_ - sent_length_;
      body1 = body1.substr(0, room);
      body2 = body2.substr(0, room - body1.size());
      sent_length_ += body1.size() + body2.size();
      pieces[count++] = body1;
      pieces[count++] = body2;
      break;
    }
    case Framing::Chunked:
      // A chunk of size 0 would end the body, so a flush with nothing to send must not write one.
      // Buffer and extra share one chunk: 5 and 11 bytes are announced as "10".
      if (!body1.empty() || !body2.empty()) {
        size_line = ChunkSizeLine(body1.size() + body2.size());
        pieces[count++] = size_line;
        pieces[count++] = body1;
        pieces[count++] = body2;
        pieces[count++] = "\r\n";
      }
      if (last) pieces[count++] = "0\r\n\r\n";
      break;
    case Framing::UntilClose:
      pieces[count++] = body1;
      pieces[count++] = body2;
      break;
    case Framing::None:
    case Framing::Undecided: break;
  }
  bool ok = true;
  bool anything = false;
  for (size_t i = 0; i < count; ++i) anything = anything || !pieces[i].empty();
  // Skipped when there is nothing to send, such as a second flush in a row. The pieces point into
  // head_, buffer_, size_line and `extra`, which must all stay untouched until this completes.
  if (anything) ok = co_await Transmit(std::span<const std::string_view>(pieces.data(), count));
  // Cleared only after the write, because body1 refers to this memory. A failed write clears it
  // too, since nothing more will be sent.
  buffer_.clear();
  if (!ok) failed_ = true;
  co_return ok;
}

boost::asio::awaitable<bool> SendText(ResponseWriter& w, int status, std::string_view text) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // The result can be ignored: a failure sticks, so the second Write() reports it.
  co_await w.Write(text);
  co_return co_await w.Write("\n");
}

boost::asio::awaitable<bool> SendNotFound(ResponseWriter& w) { return SendText(w, 404, "404 page not found"); }

boost::asio::awaitable<bool> SendRedirect(ResponseWriter& w, int status, std::string_view location) {
  // Nothing is sent here. The head leaves with Finish(), which finds an empty body and announces a
  // length of 0.
  w.Headers().Set("Location", location);
  w.WriteHeader(status);
  co_return w.Ok();
}

std::string FormatHttpDate(int64_t unix_seconds) {
  char text[64];
  WriteHttpDate(static_cast<std::time_t>(unix_seconds), text);
  return text;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace orlane::http
