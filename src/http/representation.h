#pragma once
// A 200 answer whose body is built in pieces: compressed with gzip while the pieces arrive when
// the client accepts it, tagged with a strong entity tag, and answered with 304 instead when the
// client already holds the same representation.

#include <boost/asio/awaitable.hpp>
#include <openssl/types.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace orlane::http {

// True when the request's Accept-Encoding fields accept gzip: "gzip" or "x-gzip" with a quality
// above 0, or, when neither is named, "*" with a quality above 0. Absent fields accept nothing.
bool AcceptsGzip(const Request& req);

// True when one of the request's If-None-Match fields is "*" or names `etag` by the weak
// comparison (a "W/" prefix on either side is ignored). A malformed list matches nothing after
// the point where it stops being readable.
bool NoneMatchHits(const Request& req, std::string_view etag);

// The body of one answer, appended piece by piece. With gzip, the pieces go through one deflate
// stream as they arrive, so that only the compressed text is kept; a body that stays below
// kMinCompressedBytes is sent as it is, since compressing it would save nothing worth a round of
// decompression. The entity tag is taken over the plain bytes while they pass (the first 128
// bits of their SHA-256) and names the coding, so that the two representations never share a
// tag. Once finished, a compressed body holds its bytes only (deflate's state is given back).
// Not copyable; used by one task at a time.
class Representation {
 public:
  static constexpr std::size_t kMinCompressedBytes = 1024;

  explicit Representation(bool gzip);
  ~Representation();
  Representation(const Representation&) = delete;
  Representation& operator=(const Representation&) = delete;

  // Room for `bytes` of plain text (a hint for a body that is sent plain).
  void Reserve(std::size_t bytes);
  void Append(std::string_view piece);
  // Ends the body; Append must not be called afterwards.
  void Finish();

  // After Finish: whether the body is gzip-compressed, the bytes to send and the strong tag
  // (with its quotes).
  bool Compressed() const { return compressing_; }
  const std::string& Bytes() const { return compressing_ ? compressed_ : plain_; }
  const std::string& ETag() const { return etag_; }

 private:
  // Starts the deflate stream and feeds it what was kept plain so far.
  void StartCompressing();
  // Runs deflate over `input` with `flush`, appending what it produces to compressed_.
  void Deflate(std::string_view input, int flush);

  bool gzip_;
  bool compressing_ = false;
  bool finished_ = false;
  z_stream stream_{};
  std::string plain_;
  std::string compressed_;
  bool stream_live_ = false;  // deflate's state is allocated
  EVP_MD_CTX* digest_;
  std::string etag_;
};

// Answers with `body` (after Finish) as a 200, or with 304 without a body when NoneMatchHits;
// both carry the entity tag and "Vary: Accept-Encoding", the 200 of a compressed body also
// "Content-Encoding: gzip". Returns Ok().
boost::asio::awaitable<bool> SendRepresentation(const Request& req, ResponseWriter& w, const Representation& body);

}  // namespace orlane::http
