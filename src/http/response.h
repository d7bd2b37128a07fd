#pragma once
// The answer side of a request: status, header fields and a body that is either sent at once or
// streamed with explicit flushes.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/header_map.h"

namespace orlane::http {

// Writes one answer. Usage follows the familiar pattern:
//
//   w.Headers().Set("Content-Type", "application/json");
//   co_await w.Send(200, json);                       // whole answer at once
//
//   w.Headers().Set("Content-Type", "text/event-stream");
//   w.WriteHeader(200);
//   co_await w.Write("data: x\n\n");                  // buffered
//   if (!co_await w.Flush()) co_return;               // sent now; false when the client is gone
//
// Header fields set after the head was sent are ignored; so is a second WriteHeader. Writing
// without WriteHeader implies status 200. An answer that was never flushed is sent with a
// Content-Length when the handler returns; after the first Flush the body goes out chunked,
// unless the handler set "Content-Length" itself. Bodies of HEAD requests and of 204/304 answers
// are dropped. Used by one task at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter();

  HeaderMap& Headers() { return headers_; }
  // Records the status; nothing is sent until the first Flush or the end of the handler.
  void WriteHeader(int status);
  // The status recorded so far (0 until WriteHeader or the first write).
  int Status() const { return status_; }
  // True once the head has been handed to the connection.
  bool HeadSent() const { return head_sent_; }
  // False once a write to the client has failed (the client went away).
  bool Ok() const { return !failed_; }
  // True once Flush() has been called: the answer is a stream.
  bool Streaming() const { return streaming_; }
  // Counts this answer among the open event streams (http/metrics.h) until EndEventStream(),
  // the next answer or the writer's end, whichever comes first.
  void CountAsEventStream();
  void EndEventStream();

  // Appends to the body. Large amounts are sent on without waiting for Flush. `data` is only
  // read during the call. Returns Ok().
  boost::asio::awaitable<bool> Write(std::string_view data);
  // Sends the head (if not yet sent) and everything buffered. Returns Ok(). Fails without
  // sending anything once the client has closed its sending side: such a client still gets a
  // complete answer, but no stream, as it cannot be told apart from one that has left.
  boost::asio::awaitable<bool> Flush();
  // WriteHeader(status) at once, then Write(body) when awaited.
  boost::asio::awaitable<bool> Send(int status, std::string_view body);

  // Used by the server when the handler has returned: sends what is left and ends the body.
  boost::asio::awaitable<bool> Finish();

 protected:
  // The connection side: writes `pieces` to the client in order, as one gathered write (the
  // writer has already added the head and any chunk framing). Returns false when the client is
  // gone; the pieces stay valid until the call completes.
  virtual boost::asio::awaitable<bool> Transmit(std::span<const std::string_view> pieces) = 0;
  // True when the request was a HEAD request; set by the connection before the handler runs.
  bool head_request_ = false;
  // HTTP/1.1 peers get chunked streams; HTTP/1.0 peers get the body until the connection closes.
  bool chunked_allowed_ = true;
  // Set when the connection will be closed after this answer ("Connection: close" is sent).
  bool close_after_ = false;
  // Set by the connection when the client has closed its sending side (see Flush()).
  bool streams_refused_ = false;

  // Makes the writer ready for the next answer on the same connection: no status, no header
  // fields, nothing buffered or sent, the flags above cleared. Small buffers keep their memory.
  void Reset();

 private:
  enum class Framing { Undecided, Length, Chunked, UntilClose, None };

  // Writes the head into head_.
  void BuildHead(Framing framing, size_t content_length);
  boost::asio::awaitable<bool> SendBuffered(std::string_view extra, bool last);

  HeaderMap headers_;
  int status_ = 0;
  bool head_sent_ = false;
  bool failed_ = false;
  bool finished_ = false;
  bool streaming_ = false;
  bool event_stream_ = false;
  Framing framing_ = Framing::Undecided;
  size_t declared_length_ = 0;
  size_t sent_length_ = 0;
  std::string buffer_;
  std::string head_;
};

// Plain-text answer: `text` followed by a line feed, "Content-Type: text/plain; charset=utf-8"
// and "X-Content-Type-Options: nosniff".
boost::asio::awaitable<bool> SendText(ResponseWriter& w, int status, std::string_view text);

// 404 "404 page not found" as plain text.
boost::asio::awaitable<bool> SendNotFound(ResponseWriter& w);

// A redirect to `location` with the given status (301, 302, ...) and an empty body.
boost::asio::awaitable<bool> SendRedirect(ResponseWriter& w, int status, std::string_view location);

// `unixSeconds` as an HTTP date: "Tue, 15 Dec 2026 02:14:14 GMT".
std::string FormatHttpDate(int64_t unix_seconds);

// The standard reason phrase of a status code ("Not Found"), or "" for unknown codes.
std::string_view ReasonPhrase(int status);

}  // namespace orlane::http
